#!/usr/bin/env bash
# The real program starts on a new home: it makes its device id, writes its start lines with the
# version the build was configured with, its folders and files are the user's alone, and it prints
# no toolkit assertion.
source "$(dirname "$0")/lib.sh"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $BUILD_DIR/CMakeCache.txt"
start_tolvane
wait_for 20 grep -q "backend https://" "$LOG_FILE" 2>/dev/null || fail "no start lines in the log"
grep -qE "^[0-9]{2}:[0-9]{2}:[0-9]{2} starting Tolvane ${version//./\\.} on linux \(build [0-9a-f]{7} @ [0-9]+\)$" "$LOG_FILE" \
  || fail "start line malformed"
id=$(cat "$DATA_DIR/device_id")
[ ${#id} -eq 36 ] || fail "device_id is not 36 characters: '$id'"
[ "$(wc -l < "$DATA_DIR/device_id")" -eq 0 ] || fail "device_id ends with a line break"
for path in "$DATA_DIR" "$(dirname "$LOG_FILE")"; do
  [ "$(stat -c %a "$path")" = 700 ] || fail "$path is not the user's alone: $(stat -c %a "$path")"
done
for path in "$DATA_DIR/device_id" "$LOG_FILE"; do
  [ "$(stat -c %a "$path")" = 600 ] || fail "$path is not the user's alone: $(stat -c %a "$path")"
done
if grep -- "-CRITICAL \*\*" "$E2E_WORK/stderr" >&2; then fail "the start printed toolkit assertions"; fi
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
