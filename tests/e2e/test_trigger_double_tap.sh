#!/usr/bin/env bash
# A second double tap of Shift while a slow application is still copying is ignored: it must not
# capture from the popover (which would act on the clipboard instead of the selection).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_app "slowcopy" SELECTION_APP_COPY_DELAY_MS=2000
start_with_page
double_shift
wait_for 5 grep -q "trigger: capturing selection" "$LOG_FILE" || fail "the first double tap did not trigger"
timeout 5 xdotool key --delay 80 shift shift
wait_for 10 grep -q "trigger: ignored — a capture is already in flight" "$LOG_FILE" || fail "the second double tap was not ignored"
wait_for 15 grep -q "trigger: popover shown" "$LOG_FILE" || fail "the first capture did not open the popover"
[ "$(grep -c "trigger: capturing selection" "$LOG_FILE")" -eq 1 ] || fail "the second double tap captured"
# The page reports an open after the program has logged it: wait for that report, then count.
wait_for 15 grep -q '^e2e: e2e_echo {"keys"' "$E2E_WORK/stderr" || fail "the page did not report the open"
[ "$(grep -c '^e2e: e2e_echo {"keys"' "$E2E_WORK/stderr")" -eq 1 ] || fail "more than one tolvane-open"

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
