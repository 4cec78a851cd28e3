#!/usr/bin/env bash
# A double tap of Shift in a terminal (xterm under a window manager, running a job) captures the
# terminal's selection without sending it Ctrl+C: the job lives on. The result of an apply goes
# to the clipboard, never typed into the terminal.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

command -v xterm >/dev/null || fail "xterm is not installed (scripts/deps.sh installs it)"
start_openbox

start_with_page
printf 'user clip' | timeout 5 xclip -selection clipboard -i
# "-" joins words, so that a double click selects the whole "apply-term"; a loaded machine may
# stretch the double click.
xterm -xrm '*charClass: 45:48' -xrm '*multiClickTime: 2000' -e sh -c 'printf "apply-term\n"; exec sleep 300' >"$E2E_WORK/xterm.log" 2>&1 &
XTERM_PID=$!
E2E_PIDS+=("$XTERM_PID")
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$XTERM_PID" | head -1)
[ -n "$window" ] || fail "xterm did not open a window"
job() { pgrep -P "$XTERM_PID" -x sleep; }
wait_for 10 job >/dev/null || fail "the job did not start in xterm"
JOB_PID=$(job)

timeout 5 xdotool windowfocus --sync "$window" || fail "cannot focus xterm"
timeout 5 xdotool mousemove --window "$window" 20 8 click --repeat 2 --delay 100 1
primary_is() { [ "$(timeout 5 xclip -selection primary -o 2>/dev/null)" = "$1" ]; }
wait_for 10 primary_is "apply-term" || fail "the word was not selected in xterm: $(timeout 5 xclip -selection primary -o)"

timeout 5 xdotool key --delay 80 shift shift
wait_for 15 opened 1 || fail "no tolvane-open after a double Shift in xterm"
[ "$(field selectedText)" = '"apply-term"' ] || fail "selectedText $(field selectedText)"
[ "$(field replaceable)" = false ] || fail "a terminal counts as replaceable"
grep -q "trigger: not editable — a terminal" "$LOG_FILE" || fail "the terminal was not recognised"

# The page applies "TERM ✓": it lands on the clipboard, with the focus back in the terminal.
wait_for 15 grep -q "apply: the target is a terminal — NOT pasting" "$LOG_FILE" || fail "no refused apply line"
clipboard_is() { [ "$(timeout 5 xclip -selection clipboard -o 2>/dev/null)" = "$1" ]; }
wait_for 10 clipboard_is "TERM ✓" || fail "the result is not on the clipboard: $(timeout 5 xclip -selection clipboard -o)"
grep -q "apply: pasted" "$LOG_FILE" && fail "the result was pasted into the terminal"

kill -0 "$JOB_PID" || fail "the terminal's job was interrupted"
kill -0 "$XTERM_PID" || fail "xterm closed"
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
