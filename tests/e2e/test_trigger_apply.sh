#!/usr/bin/env bash
# apply puts the result back into an editable entry, in place through the accessibility bus or,
# when that does not answer in time on a busy machine, by the paste fallback; either way the
# user's clipboard ends as it was; by Ctrl+V into an entry that the accessibility bus does
# not see, with the user's clipboard (a PNG image) put back afterwards.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_app "apply-hello"
printf 'user clip' | timeout 5 xclip -selection clipboard -i
start_with_page
double_shift
# On a loaded machine each accessibility request of the apply may wait out its time limit, so
# the result can take many seconds to land.
wait_for 30 opened 1 || fail "no tolvane-open"
wait_for 40 grep -q "^TEXT:before HELLO ✓ after$" "$E2E_WORK/app.log" || fail "the entry did not get the result: $(tail -1 "$E2E_WORK/app.log")"
# The entry's text above is the proof. Every correct path counts: in place (its read-back may
# time out on a busy machine: "(unverified)") or pasted when the in-place request timed out.
wait_for 15 grep -qE "apply: (replaced in place( \(unverified\))?|pasted)$" "$LOG_FILE" || fail "no apply result line"
grep -q "apply: paste 9 chars, target=$APP_PID (selection_app), restore_clip=true" "$LOG_FILE" || fail "no apply line"
clipboard_is() { [ "$(timeout 5 xclip -selection clipboard -o)" = "$1" ]; }
wait_for 15 clipboard_is "user clip" || fail "the clipboard was not left as it was"
kill "$APP_PID"
pasted_lines() { [ "$(grep -c "apply: pasted$" "$LOG_FILE")" -ge "$1" ]; }
pasted_before=$(grep -c "apply: pasted$" "$LOG_FILE")

# The same application without its accessibility bridge: not replaceable, so the result is pasted.
start_app "apply-world" NO_AT_BRIDGE=1
convert -size 20x10 gradient:green-white -depth 8 "$E2E_WORK/before.png"
timeout 5 xclip -selection clipboard -t image/png -i "$E2E_WORK/before.png"
double_shift
wait_for 30 opened 2 || fail "no second tolvane-open"
[ "$(field replaceable)" = false ] || fail "an entry unseen by the accessibility bus counts as replaceable"
wait_for 40 grep -q "^TEXT:before WORLD ✓ after$" "$E2E_WORK/app.log" || fail "the result was not pasted: $(tail -1 "$E2E_WORK/app.log")"
wait_for 15 pasted_lines $((pasted_before + 1)) || fail "no pasted line"
timeout 5 xclip -selection clipboard -t image/png -o >"$E2E_WORK/after.png" || fail "no image on the clipboard afterwards"
[ "$(compare -metric AE "$E2E_WORK/before.png" "$E2E_WORK/after.png" null: 2>&1)" = 0 ] || fail "the image came back changed"

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
