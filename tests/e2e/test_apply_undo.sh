#!/usr/bin/env bash
# In a real editor (mousepad) a replacement is one undo step: one Ctrl+Z brings the selection
# back whole, never old and new text side by side.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_with_page
start_editor 'apply-undo'

focus_editor || fail "cannot focus mousepad"
timeout 5 xdotool key ctrl+a
timeout 5 xdotool key --delay 80 shift shift
wait_for 15 opened 1 || fail "no tolvane-open"
[ "$(field selectedText)" = '"apply-undo"' ] || fail "selectedText $(field selectedText)"
wait_for 15 grep -qE "apply: (pasted|replaced in place.*)$" "$LOG_FILE" || fail "no apply result"
wait_for 10 editor_text_is "UNDO ✓" || fail "the editor did not get the result"
focus_editor && timeout 5 xdotool key ctrl+z
wait_for 10 editor_text_is "apply-undo" || fail "one undo did not bring the text back: $(timeout 5 xclip -selection clipboard -o)"

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
