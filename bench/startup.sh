#!/usr/bin/env bash
# Start-up time and idle memory of the real program, under a private display.
# Usage: bench/startup.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
cmake --build "$build" --target tolvane bench_startup >/dev/null
exec "$here/../scripts/with-display.sh" "$build/bench/bench_startup" "$build/tolvane" "$here/startup_page"
