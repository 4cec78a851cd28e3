#!/usr/bin/env bash
# Installs what is missing, builds the program (only the program, not the tests), and starts it.
# Without a display it starts its own Xvfb.
#
# A build whose backend origin is still the placeholder of CMakeLists.txt has no backend to talk
# to: then the program is built in build-local/ with the local test backend's loopback origin,
# and that backend is started beside it with its sample actions. Configure a real origin with
# ./scripts/build.sh -DTOLVANE_BACKEND_URL=https://... to build and run build/ against it instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

placeholder=$(sed -n 's/^set(TOLVANE_BACKEND_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
cached_origin() { sed -n 's/^TOLVANE_BACKEND_URL:STRING=//p' "$1/CMakeCache.txt" 2>/dev/null || true; }

backend_pid=""
if [ -f build/CMakeCache.txt ] && [ "$(cached_origin build)" != "$placeholder" ]; then
  cmake --build build --parallel "$(nproc)" --target tolvane
  program=./build/tolvane
else
  port="${TOLVANE_LOCAL_BACKEND_PORT:-47615}"
  origin="http://127.0.0.1:$port"
  # Configure only when the folder is new or its origin differs: the build re-runs configure by
  # itself when a CMake file changed.
  if [ "$(cached_origin build-local)" != "$origin" ]; then
    generator=""
    [ -f build-local/CMakeCache.txt ] || generator="-G Ninja"
    # shellcheck disable=SC2086
    cmake -S . -B build-local $generator -DTOLVANE_BACKEND_URL="$origin" >/dev/null
  fi
  cmake --build build-local --parallel "$(nproc)" --target tolvane fake_backend_server
  # The program needs nothing from the backend while it starts: both start side by side, and the
  # wait below ends the program again if the backend does not come up.
  ./build-local/fake_backend_server --port "$port" --samples >build-local/backend.log 2>&1 &
  backend_pid=$!
  echo "start: no backend origin configured; running against the local test backend at $origin with its sample actions"
  program=./build-local/tolvane
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "start: no DISPLAY set; running Tolvane under its own Xvfb (nothing will be visible)"
  set -- ./scripts/with-display.sh "$program"
else
  set -- "$program"
fi

# The program logs to standard error; the last words of this command tell the user what to do
# once the program listens for the keyboard.
state_home="${XDG_STATE_HOME:-$HOME/.local/state}"
[[ "$state_home" = /* ]] || state_home="$HOME/.local/state"
log_file="$state_home/app.tolvane.desktop/logs/tolvane.log"
# On a first start there is no log yet: stay quiet about it (the error redirection comes first,
# so it also covers the input redirection's failure).
inode_before=$(stat -c %i "$log_file" 2>/dev/null || echo none)
lines_before=$(wc -l 2>/dev/null <"$log_file" || echo 0)
"$@" &
program_pid=$!
stop() {
  kill "$program_pid" 2>/dev/null || true
  [ -z "$backend_pid" ] || kill "$backend_pid" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM
backend_failed() {
  [ -n "$backend_pid" ] && ! kill -0 "$backend_pid" 2>/dev/null
}
for _ in $(seq 300); do
  kill -0 "$program_pid" 2>/dev/null || break
  if backend_failed; then
    cat build-local/backend.log
    echo "start: the local backend did not start"
    exit 1
  fi
  # The program starts a new log file when the old one grew too large.
  [ "$(stat -c %i "$log_file" 2>/dev/null || echo none)" = "$inode_before" ] || lines_before=0
  if tail -n +"$((lines_before + 1))" "$log_file" 2>/dev/null | grep -q "hotkey: X11 input listener active"; then
    echo
    echo "start: Tolvane is running. Its icon is in the tray (the panel's notification area)."
    echo "start: select text in any application and double-tap Shift to open Tolvane on it."
    echo "start: quit from the tray icon's menu, or press Ctrl+C here."
    break
  fi
  sleep 0.1
done
wait "$program_pid"
