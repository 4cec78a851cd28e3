#!/usr/bin/env bash
# Under a window manager without a compositing manager (openbox alone) the popover is an opaque
# window: its X window has no alpha channel, and no frame grabbed while it opens or while it is
# resized shows a black area, which is what the clear parts of a transparent window show there.
# A drag of its corner resizes it and leaves it open.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"
unset TOLVANE_E2E_PAGES  # the real popover page

command -v openbox >/dev/null || fail "openbox is not installed (scripts/deps.sh installs it)"
openbox >"$E2E_WORK/openbox.log" 2>&1 &
E2E_PIDS+=("$!")
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
wait_for 20 wm_up || fail "openbox did not start"

start_app "hello"
start_tolvane
wait_for 30 grep -q "hotkey: X11 input listener active" "$LOG_FILE" || fail "no keyboard listener"
popover() { xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null | head -n 1; }
opens() { grep -c "ui: open: hasSelection=true" "$LOG_FILE" 2>/dev/null; }
# A first open once the page has loaded (an open before that is not seen by the page), closed
# again with Escape: the measured open below is an ordinary one.
opened_once() { double_shift >/dev/null 2>&1; sleep 2; [ "$(opens)" -ge 1 ]; }
wait_for 30 opened_once || fail "the page did not open"
timeout 5 xdotool key Escape
hidden() { [ -z "$(popover)" ]; }
wait_for 10 hidden || fail "Escape did not close the popover"
double_shift || fail "no double tap"

# The share of pure black pixels in one grab of the popover window, in thousandths (nothing when
# the window could not be grabbed, for instance while it is being mapped).
black_share() {
  import -window "$1" "$E2E_WORK/frame.png" 2>/dev/null || return 1
  convert "$E2E_WORK/frame.png" -alpha off -fill white +opaque black -negate -format '%[fx:round(mean*1000)]' info: 2>/dev/null
}
frames=0
worst=0
grab() {
  local share
  share=$(black_share "$1") || return 0
  [ -n "$share" ] || return 0
  frames=$((frames + 1))
  [ "$share" -gt "$worst" ] && { worst=$share; cp "$E2E_WORK/frame.png" "$E2E_WORK/worst.png"; }
  return 0
}
# From the moment the window maps until the page has revealed the panel and some time after.
wait_for 20 sh -c "xdotool search --onlyvisible --name '^Tolvane\$' >/dev/null 2>&1" || fail "the popover did not open"
window=$(popover)
for _ in $(seq 15); do grab "$window"; done
reopened() { [ "$(opens)" -ge 2 ]; }
wait_for 30 reopened || fail "the page did not open again"
depth=$(xwininfo -id "$window" | sed -n 's/^ *Depth: //p')
[ "$depth" = 24 ] || fail "the popover window has depth $depth, not an opaque visual"
# Resized by the user, dragging its bottom-right corner: the window manager grabs the keyboard for
# the drag, which takes the focus from the popover, and the popover must stay open all the same.
eval "$(xdotool getwindowgeometry --shell "$window")"
before_w=$WIDTH before_h=$HEIGHT
corner_x=$((X + WIDTH - 3)) corner_y=$((Y + HEIGHT - 3))
timeout 5 xdotool mousemove "$corner_x" "$corner_y"
sleep 0.3
timeout 5 xdotool mousedown 1
for step in 1 2 3 4 5 6 7 8 9 10; do
  timeout 5 xdotool mousemove $((corner_x + step * 8)) $((corner_y + step * 6))
  sleep 0.1
done
timeout 5 xdotool mouseup 1
grown() {
  eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)"
  [ "$WIDTH" -ge $((before_w + 40)) ] && [ "$HEIGHT" -ge $((before_h + 30)) ]
}
wait_for 10 grown || fail "a drag of the corner did not resize the popover (${before_w}x$before_h -> ${WIDTH}x$HEIGHT$(hidden && echo ', closed'))"
wait_for 10 grep -q "ui: resize: the user owns the size now" "$LOG_FILE" || fail "the page did not hand the size to the user"
# The page took the focus change for the user leaving, if it did, before it saw the resize: a
# close would follow within a fraction of a second.
if wait_for 2 hidden; then fail "the popover closed when the user resized it"; fi
echo "popover resized by its corner: ${before_w}x$before_h -> ${WIDTH}x$HEIGHT, still shown"
# Resized from outside, as a window manager or the user would: the new parts show the page's ground.
eval "$(xdotool getwindowgeometry --shell "$window")"
for step in 1 2 3 4 5 6; do
  timeout 5 xdotool windowsize "$window" $((WIDTH + step * 30)) $((HEIGHT + step * 25))
  grab "$window"
  grab "$window"
done
[ "$frames" -gt 0 ] || fail "no frame of the popover could be grabbed"
mkdir -p "$BUILD_DIR/test-artifacts"
[ -f "$E2E_WORK/worst.png" ] && cp "$E2E_WORK/worst.png" "$BUILD_DIR/test-artifacts/popover-opaque-darkest.png"
echo "popover frames grabbed: $frames; largest share of pure black: $worst/1000"
[ "$worst" -le 20 ] || fail "a frame of the popover was $worst/1000 black (test-artifacts/popover-opaque-darkest.png)"
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
