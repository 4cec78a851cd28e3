#!/usr/bin/env bash
# apply puts the result back: in place through the accessibility bus into an editable entry,
# with the user's clipboard untouched; by Ctrl+V into an entry that the accessibility bus does
# not see, with the user's clipboard (a PNG image) put back afterwards.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_app "apply-hello"
printf 'user clip' | timeout 5 xclip -selection clipboard -i
start_with_page
double_shift
wait_for 10 opened 1 || fail "no tolvane-open"
wait_for 10 grep -q "^TEXT:before HELLO ✓ after$" "$E2E_WORK/app.log" || fail "the entry did not get the result: $(tail -1 "$E2E_WORK/app.log")"
# The entry's text above is the proof; the read-back of the new selection may time out on a busy
# machine, which the log reports as "(unverified)".
wait_for 5 grep -qE "apply: replaced in place( \(unverified\))?$" "$LOG_FILE" || fail "not replaced in place"
grep -q "apply: paste 9 chars, target=$APP_PID (selection_app), restore_clip=true" "$LOG_FILE" || fail "no apply line"
[ "$(timeout 5 xclip -selection clipboard -o)" = "user clip" ] || fail "the clipboard changed"
kill "$APP_PID"

# The same application without its accessibility bridge: not replaceable, so the result is pasted.
start_app "apply-world" NO_AT_BRIDGE=1
convert -size 20x10 gradient:green-white -depth 8 "$E2E_WORK/before.png"
timeout 5 xclip -selection clipboard -t image/png -i "$E2E_WORK/before.png"
double_shift
wait_for 10 opened 2 || fail "no second tolvane-open"
[ "$(field replaceable)" = false ] || fail "an entry unseen by the accessibility bus counts as replaceable"
wait_for 10 grep -q "^TEXT:before WORLD ✓ after$" "$E2E_WORK/app.log" || fail "the result was not pasted: $(tail -1 "$E2E_WORK/app.log")"
wait_for 5 grep -q "apply: pasted$" "$LOG_FILE" || fail "no pasted line"
timeout 5 xclip -selection clipboard -t image/png -o >"$E2E_WORK/after.png" || fail "no image on the clipboard afterwards"
[ "$(compare -metric AE "$E2E_WORK/before.png" "$E2E_WORK/after.png" null: 2>&1)" = 0 ] || fail "the image came back changed"

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
