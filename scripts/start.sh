#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tolvane. Without a display it starts its own Xvfb.
#
# A build whose backend origin is still the placeholder of CMakeLists.txt has no backend to talk
# to: then a copy of the program is built in build-local/ with the local test backend's loopback
# origin, and that backend is started beside it with its sample actions. Configure a real origin
# with ./scripts/build.sh -DTOLVANE_BACKEND_URL=https://... to run against it instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh

placeholder=$(sed -n 's/^set(TOLVANE_BACKEND_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
configured=$(sed -n 's/^TOLVANE_BACKEND_URL:STRING=//p' build/CMakeCache.txt)
program=./build/tolvane
backend_pid=""
if [ "$configured" = "$placeholder" ]; then
  port="${TOLVANE_LOCAL_BACKEND_PORT:-47615}"
  origin="http://127.0.0.1:$port"
  generator=""
  [ -f build-local/CMakeCache.txt ] || generator="-G Ninja"
  # shellcheck disable=SC2086
  cmake -S . -B build-local $generator -DTOLVANE_BACKEND_URL="$origin" >/dev/null
  cmake --build build-local --parallel "$(nproc)" --target tolvane fake_backend_server
  ./build-local/fake_backend_server --port "$port" >build-local/backend.log 2>&1 &
  backend_pid=$!
  trap 'kill "$backend_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q '^listening on ' build-local/backend.log 2>/dev/null && break
    kill -0 "$backend_pid" 2>/dev/null || { cat build-local/backend.log; echo "start: the local backend did not start"; exit 1; }
    sleep 0.1
  done
  echo "start: no backend origin configured; running against the local test backend at $origin with its sample actions"
  program=./build-local/tolvane
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "start: no DISPLAY set; running Tolvane under its own Xvfb (nothing will be visible)"
  set -- ./scripts/with-display.sh "$program"
else
  set -- "$program"
fi
if [ -z "$backend_pid" ]; then
  exec "$@"
fi
"$@"
