#!/usr/bin/env bash
# A second start while the program runs ends at once with status 0; the first keeps running
# unchanged, its popover still hidden.
source "$(dirname "$0")/lib.sh"

start_tolvane
wait_for 20 grep -q "backend https://" "$LOG_FILE" 2>/dev/null || fail "no start lines in the log"

timeout 10 "$TOLVANE" 2>"$E2E_WORK/second.stderr"
status=$?
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
[ ! -s "$E2E_WORK/second.stderr" ] || fail "the second start wrote: $(cat "$E2E_WORK/second.stderr")"
[ "$(grep -c "starting Tolvane" "$LOG_FILE")" -eq 1 ] || fail "the second start ran the start-up"

kill -0 "$TOLVANE_PID" || fail "the first instance exited"
[ -z "$(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null)" ] || fail "the popover became visible"
echo "ok"
