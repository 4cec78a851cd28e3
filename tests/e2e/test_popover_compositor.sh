#!/usr/bin/env bash
# A compositing manager that starts or stops while the popover is open makes the shell give the
# popover a window of another visual: the new window has the old one's size and place and the
# focus, and the page is not told that the user resized it. So it goes too when the window manager
# and the application under the popover lag behind, as on a busy machine.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"
unset TOLVANE_E2E_PAGES  # the real popover page

command -v xcompmgr >/dev/null || fail "xcompmgr is not installed (scripts/deps.sh installs it)"
start_openbox
open_real_popover
wait_for 20 shown || fail "the popover is not shown"

# The popover's depth (24 on the system visual, 32 with an alpha channel) and its place and size.
depth() { xwininfo -id "$1" 2>/dev/null | sed -n 's/^ *Depth: //p'; }
geometry() {
  local shell WINDOW X Y WIDTH HEIGHT SCREEN
  shell=$(xdotool getwindowgeometry --shell "$1" 2>/dev/null) && [ -n "$shell" ] || return 1
  eval "$shell"
  echo "${WIDTH}x$HEIGHT+$X+$Y"
}
# The page sizes its window in passes: the geometry that no longer changes is the opened one.
settled_geometry() {
  local a b
  a=$(geometry "$(popover)") && sleep 1 && b=$(geometry "$(popover)") && [ "$a" = "$b" ] && echo "$b"
}
settled() { opened=$(settled_geometry); [ -n "$opened" ]; }
wait_for 20 settled || fail "the popover did not settle"
[ "$(depth "$(popover)")" = 24 ] || fail "without a compositing manager the popover has depth $(depth "$(popover)")"
focused() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$(popover)" ]; }
wait_for 10 focused || fail "the popover did not take the focus"
echo "opened: $opened"
mkdir -p "$BUILD_DIR/test-artifacts"

# switch NAME DEPTH: after the switch the popover is shown again on a window of DEPTH, where it
# was and as large as it was, and the page still holds the size.
switch() {
  local window
  on_depth() { window=$(popover) && [ -n "$window" ] && [ "$(depth "$window")" = "$2" ]; }
  wait_for 20 on_depth "$1" "$2" || fail "$1: the popover is not shown on a window of depth $2"
  # Whatever the window manager or the page would still do to the new window comes in this time.
  sleep 2
  local now
  window=$(popover)
  [ -n "$window" ] || fail "$1: the popover was hidden after it came back"
  now=$(geometry "$window") || fail "$1: the geometry of the popover window $window cannot be read"
  import -window "$window" "$BUILD_DIR/test-artifacts/popover-compositor-$1.png" 2>/dev/null
  echo "$1: $now"
  [ "$now" = "$opened" ] || fail "$1: the popover went from $opened to $now"
  if grep -q "ui: resize: the user owns the size now" "$LOG_FILE"; then
    fail "$1: the page took the new window for the user's resize: $(grep 'the user owns the size' "$LOG_FILE")"
  fi
  focused || fail "$1: the focus went to $(xdotool getactivewindow 2>/dev/null), not to the popover $(popover)"
}

start_compositor() {
  xcompmgr >"$E2E_WORK/xcompmgr.log" 2>&1 &
  compositor=$!
  E2E_PIDS+=("$compositor")
}
stop_compositor() { kill "$compositor" && wait "$compositor" 2>/dev/null; }

# stalled NAME DEPTH ACTION: the switch on a machine too busy for the window manager and the
# application under the popover to keep up. Both are stopped while ACTION starts or stops the
# compositing manager and the program makes the popover anew and asks for it to be activated; the
# window manager then handles all of it at once, and the application runs again only once the
# popover has the focus back, to do late whatever the window manager asked of it meanwhile. That
# must not take the focus from the popover, nor close it.
activations() { grep -c '(_NET_ACTIVE_WINDOW)' "$E2E_WORK/root-messages" 2>/dev/null; }
stalled() {
  local before
  before=$(activations)
  kill -STOP "$WM_PID" "$APP_PID"  # e2e_cleanup lets them run again should the test fail
  "$3"
  activated() { [ "$(activations)" -gt "$before" ]; }
  wait_for 20 activated || fail "$1: the program did not ask for the popover to be activated"
  kill -CONT "$WM_PID"
  on_focused_depth() { focused && [ "$(depth "$(popover)")" = "$1" ]; }
  wait_for 20 on_focused_depth "$2" || fail "$1: the popover did not get the focus back on a window of depth $2"
  kill -CONT "$APP_PID"
  switch "$1" "$2"
}
# What the programs ask of the window manager through the root window, activations among them.
stdbuf -oL xev -root -event substructure >"$E2E_WORK/root-messages" 2>&1 &
E2E_PIDS+=("$!")

start_compositor
switch started 32
stop_compositor
switch stopped 24
stalled "started-stalled" 32 start_compositor
stalled "stopped-stalled" 24 stop_compositor
# The keys still reach the page: Escape closes the popover.
timeout 5 xdotool key Escape
wait_for 10 hidden || fail "Escape did not close the popover"
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
