#!/usr/bin/env bash
# kill_hook_debug tears the keyboard listener down; while the user types, the watchdog's first
# check (30 s after start) finds it dead, restarts it silently, and the listener logs that it
# is active again. The watchdog's cadence makes this test take about half a minute.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_app "kill"
start_with_page
double_shift
wait_for 10 grep -q "debug: killing the keyboard hook to test recovery" "$LOG_FILE" || fail "the page's kill did not arrive"
wait_for 5 grep -q "hotkey: X11 input listener killed on request (debug)" "$LOG_FILE" || fail "the listener did not stop"
actives() { grep -c "hotkey: X11 input listener active" "$LOG_FILE"; }
[ "$(actives)" -eq 1 ] || fail "the listener came back before the watchdog"

recovered() { [ "$(actives)" -ge 2 ]; }
deadline=$((SECONDS + 50))
until recovered; do
  [ $SECONDS -ge $deadline ] && fail "no recovery line while typing"
  timeout 5 xdotool key --delay 50 a b
  sleep 0.5
done
line_of() { grep -n "$1" "$LOG_FILE" | tail -1 | cut -d: -f1; }
[ "$(line_of 'hotkey: X11 input listener active')" -gt "$(line_of 'hotkey: X11 input listener killed on request')" ] || fail "recovery logged before the kill"
! grep -q "hotkey: X11 input listener appears dead" "$LOG_FILE" || fail "a single dead check was reported"
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
