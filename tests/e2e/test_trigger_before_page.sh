#!/usr/bin/env bash
# The first double tap after a start, made as soon as the log says the keyboard listener is active
# (where the start script tells the user to double-tap Shift), while the popover page has not
# loaded yet: its web process is held stopped from its start until the tap has been handled, as a
# busy machine holds it. The open waits for the page and nothing is shown meanwhile; once the page
# has loaded, the popover opens once, drawn, with the focus, and takes the keys.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"
unset TOLVANE_E2E_PAGES  # the real popover page

start_openbox
start_app "hello"
# Inherited by the program's web process, which stops itself as it starts.
export LD_PRELOAD="$BUILD_DIR/stop_web_process.so"
start_tolvane
unset LD_PRELOAD
wait_for 30 grep -qs "hotkey: X11 input listener active" "$LOG_FILE" || fail "no keyboard listener"
double_shift || fail "no double tap"
wait_for 20 grep -qs "trigger: the popover page is still loading — the open waits for it" "$LOG_FILE" \
  || fail "the open did not wait for the page: $(grep 'trigger: ' "$LOG_FILE" | tail -3)"
shown && fail "a window was shown before the page could draw it"
grep -q "trigger: popover shown" "$LOG_FILE" && fail "the log says the popover was shown before the page loaded"

# The web process, stopped at its start: the page has not run a line yet. Let it run.
stopped_web_process() {
  web=$(ps -o pid=,stat=,comm= --ppid "$TOLVANE_PID" | awk '$3 ~ /^WebKitWebProces/ && $2 ~ /^T/ { print $1 }')
  [ -n "$web" ]
}
wait_for 20 stopped_web_process || fail "no stopped web process: $(ps -o pid,stat,args --ppid "$TOLVANE_PID")"
kill -CONT $web

wait_for 40 grep -qs "ui: open: hasSelection=true" "$LOG_FILE" || fail "the page never saw the open"
wait_for 20 shown || fail "the popover is not shown"
focused() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$(popover)" ]; }
wait_for 20 focused || fail "the popover does not have the focus: $(xdotool getactivewindow 2>/dev/null) has it, not $(popover)"
# Drawn: a grab of the window shows the page's text, many colours where an empty window shows one.
colours() {
  import -window "$(popover)" "$E2E_WORK/popover.png" 2>/dev/null && convert "$E2E_WORK/popover.png" -format %k info: 2>/dev/null
}
drawn() { local n; n=$(colours) && [ -n "$n" ] && [ "$n" -ge 20 ]; }
wait_for 20 drawn || fail "the popover shows nothing: $(colours) colours"
mkdir -p "$BUILD_DIR/test-artifacts"
cp "$E2E_WORK/popover.png" "$BUILD_DIR/test-artifacts/popover-before-page.png"
[ "$(grep -c "trigger: popover shown" "$LOG_FILE")" -eq 1 ] || fail "the popover was shown $(grep -c 'trigger: popover shown' "$LOG_FILE") times"
[ "$(opens)" -eq 1 ] || fail "the page saw $(opens) opens"
# The keys reach the page: Escape closes the popover.
timeout 5 xdotool key Escape
wait_for 10 hidden || fail "Escape did not close the popover"
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
