#!/usr/bin/env bash
# The tray icon on a panel with only an XEmbed notification area (tint2 under openbox, as on
# plain window managers): the icon is embedded, a click opens the menu, and the start prints no
# GTK or GDK assertion.
source "$(dirname "$0")/lib.sh"

command -v tint2 >/dev/null || fail "tint2 is not installed (scripts/deps.sh installs it)"
start_openbox
tint2 >"$E2E_WORK/tint2.log" 2>&1 &
E2E_PIDS+=("$!")
tray_up() { xprop -root 2>/dev/null | grep -q "_NET_SYSTEM_TRAY_S0\|^_NET_SUPPORTING" && timeout 5 xdotool search --class tint2 >/dev/null 2>&1; }
wait_for 20 tray_up || fail "tint2 did not start"

start_tolvane
wait_for 30 grep -q "hotkey: X11 input listener active" "$LOG_FILE" || fail "no keyboard listener"
# The status icon is a small window of the program's own, embedded in the panel.
icon_window() {
  local w
  for w in $(xdotool search --classname '^tolvane$' 2>/dev/null); do
    xwininfo -id "$w" 2>/dev/null | grep -q "Map State: IsViewable" || continue
    [ "$(xwininfo -id "$w" | sed -n 's/^ *Width: //p')" -le 64 ] && { echo "$w"; return 0; }
  done
  return 1
}
wait_for 20 icon_window >/dev/null || fail "the tray icon was not embedded in the panel"
eval "$(xdotool getwindowgeometry --shell "$(icon_window)")"
timeout 5 xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
menu_up() { xdotool search --onlyvisible --classname '^tolvane$' 2>/dev/null | while read -r w; do
  xwininfo -id "$w" | grep -q "Height: [1-9][0-9][0-9]" && echo "$w"; done | grep -q .; }
wait_for 10 menu_up || fail "a click on the tray icon did not open the menu"
if grep -- "-CRITICAL \*\*" "$E2E_WORK/stderr" >&2; then fail "the start printed toolkit assertions"; fi
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
