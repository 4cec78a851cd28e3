#!/usr/bin/env bash
# Under a window manager without a compositing manager (openbox alone) the popover is an opaque
# window: its X window has no alpha channel, and no frame grabbed while it opens or while it is
# resized shows a black area, which is what the clear parts of a transparent window show there.
# A drag of its corner resizes it, leaves it open, and the page follows the window's size.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"
unset TOLVANE_E2E_PAGES  # the real popover page

start_openbox
# A first open, closed again with Escape: the measured open below is an ordinary one.
open_real_popover
timeout 5 xdotool key Escape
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
for step in 1 2 3 4 5 6 7 8; do
  timeout 5 xdotool mousemove $((corner_x + step * 20)) $((corner_y + step * 15))
  sleep 0.1
done
timeout 5 xdotool mouseup 1
grown() {
  eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)"
  [ "$WIDTH" -ge $((before_w + 150)) ] && [ "$HEIGHT" -ge $((before_h + 110)) ]
}
wait_for 10 grown || fail "a drag of the corner did not resize the popover (${before_w}x$before_h -> ${WIDTH}x$HEIGHT$(hidden && echo ', closed'))"
wait_for 10 grep -q "ui: resize: the user owns the size now" "$LOG_FILE" || fail "the page did not hand the size to the user"
# The page took the focus change for the user leaving, if it did, before it saw the resize: a
# close would follow within a fraction of a second.
if wait_for 2 hidden; then fail "the popover closed when the user resized it"; fi
echo "popover resized by its corner: ${before_w}x$before_h -> ${WIDTH}x$HEIGHT, still shown"
# The panel fills the window it was dragged to: its border reaches the window's right and bottom
# edges, where a panel left at an earlier size leaves only the page's background, the dark
# theme's rgb(26,26,32).
edge_share() {  # edge_share GEOMETRY: thousandths of that strip of the grab that are not background
  convert "$E2E_WORK/dragged.png" -alpha off -crop "$1" +repage -fuzz 2% \
    -fill black -opaque 'rgb(26,26,32)' -fill white +opaque black -format '%[fx:round(mean*1000)]' info: 2>/dev/null
}
panel_fills_window() {
  import -window "$window" "$E2E_WORK/dragged.png" 2>/dev/null || return 1
  local right bottom
  right=$(edge_share "2x$HEIGHT+$((WIDTH - 2))+0")
  bottom=$(edge_share "${WIDTH}x2+0+$((HEIGHT - 2))")
  [ -n "$right" ] && [ "$right" -ge 300 ] && [ -n "$bottom" ] && [ "$bottom" -ge 300 ]
}
wait_for 10 panel_fills_window
laid_out=$?
mkdir -p "$BUILD_DIR/test-artifacts"
cp "$E2E_WORK/dragged.png" "$BUILD_DIR/test-artifacts/popover-dragged.png" 2>/dev/null
[ "$laid_out" = 0 ] || fail "the page was not laid out to the dragged window's ${WIDTH}x$HEIGHT (test-artifacts/popover-dragged.png)"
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
