#!/usr/bin/env bash
# In a real editor (mousepad) a replacement is one undo step: one Ctrl+Z brings the selection
# back whole, never old and new text side by side.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

command -v mousepad >/dev/null || fail "mousepad is not installed (scripts/deps.sh installs it)"
start_with_page
printf 'apply-undo' >"$E2E_WORK/doc.txt"
mousepad --disable-server "$E2E_WORK/doc.txt" >"$E2E_WORK/mousepad.log" 2>&1 &
EDITOR_PID=$!
E2E_PIDS+=("$EDITOR_PID")
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$EDITOR_PID" | head -1)
[ -n "$window" ] || fail "mousepad did not open a window"
focus_editor() { timeout 5 xdotool windowfocus --sync "$window"; }
# The editor's whole text, through the clipboard.
editor_text_is() {
  focus_editor && timeout 5 xdotool key --delay 50 ctrl+a ctrl+c &&
    [ "$(timeout 5 xclip -selection clipboard -o 2>/dev/null)" = "$1" ]
}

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
