#!/usr/bin/env bash
# An undecorated window of the real shell: a press in its page moves it (startDragging), a press
# in the 7-pixel border resizes it from that corner, and the page hears of the new size.
source "$(dirname "$0")/lib.sh"

export TOLVANE_E2E_PAGES="$SOURCE_DIR/tests/e2e/pages"
"$BUILD_DIR/shell_check" window.html 2>"$E2E_WORK/stderr" &
E2E_PIDS+=($!)
said() { grep -qF "$1" "$E2E_WORK/stderr"; }
wait_for 30 said '{"loaded":true}' || fail "the window page did not load"
win=$(xdotool search --onlyvisible --name '^ShellCheck$' | head -n 1)
[ -n "$win" ] || fail "no visible window"
geometry() { xwininfo -id "$win" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width/ {w=$NF} /Height/ {h=$NF} END {print x, y, w, h}'; }
is_at() { [ "$(geometry)" = "$1" ]; }
wait_for 10 is_at "100 100 300 200" || fail "window not at 100,100 300x200: $(geometry)"

# Drag from the middle of the page: the window follows the pointer.
xdotool mousemove 250 200 mousedown 1
wait_for 10 said '{"drag":"started"}' || { xdotool mouseup 1; fail "the drag did not start: $(grep drag "$E2E_WORK/stderr")"; }
xdotool mousemove 300 260
wait_for 10 is_at "150 160 300 200"; moved=$?
xdotool mouseup 1
[ $moved -eq 0 ] || fail "the window did not follow the drag: $(geometry)"

# Resize from the bottom-right corner, inside the border (the window spans 150..449, 160..359).
xdotool mousemove 447 357 mousedown 1 mousemove 497 407
wait_for 10 is_at "150 160 350 250"; resized=$?
xdotool mouseup 1
[ $resized -eq 0 ] || fail "the border did not resize the window: $(geometry)"
wait_for 10 said '{"resized":{"height":250,"width":350}}' || fail "the page did not hear the new size"
echo "ok"
