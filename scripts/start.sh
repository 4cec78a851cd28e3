#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tolvane. Without a display it starts its own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
if [ -z "${DISPLAY:-}" ]; then
  echo "start: no DISPLAY set; running Tolvane under its own Xvfb (nothing will be visible)"
  exec ./scripts/with-display.sh ./build/tolvane
fi
exec ./build/tolvane
