#!/usr/bin/env bash
# The user's clipboard outlives the program. After a capture the program owns the clipboard with
# what the user had copied; when it ends (here without a clipboard manager) a keeper process
# serves that content, large non-ASCII text or an image, until another application copies. The
# keeper holds nothing of the program's: not its standard error (a "| tee log" behind the program
# would never end) nor a descriptor it inherited.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

# Inherited by everything started below, the program included.
exec 7>"$E2E_WORK/inherited"

clipboard_equals_file() { timeout 5 xclip -selection clipboard -o >"$E2E_WORK/clip.out" 2>/dev/null && cmp -s "$1" "$E2E_WORK/clip.out"; }
gone() { ! kill -0 "$1" 2>/dev/null; }
listeners() { [ "$(grep -c "hotkey: X11 input listener active" "$LOG_FILE" 2>/dev/null)" -ge "$1" ]; }

# Exits the program, then checks the keeper and the content it serves; sets KEEPER.
exit_and_find_keeper() {
  kill -TERM "$TOLVANE_PID"
  wait_for 20 gone "$TOLVANE_PID" || fail "the program did not end on SIGTERM"
  local line
  line=$(grep -o "clipboard: kept by process [0-9]* until another application takes it" "$LOG_FILE" | tail -1)
  KEEPER=$(sed 's/[^0-9]*\([0-9]*\).*/\1/' <<<"$line")
  [ -n "$KEEPER" ] || fail "no keeper line: $(grep "clipboard:" "$LOG_FILE")"
  E2E_PIDS+=("$KEEPER")
  kill -0 "$KEEPER" || fail "the keeper is not running"
  local fd target
  for fd in 0 1 2; do
    target=$(readlink "/proc/$KEEPER/fd/$fd")
    [ "$target" = /dev/null ] || fail "the keeper's descriptor $fd is $target, not /dev/null"
  done
  for fd in /proc/"$KEEPER"/fd/*; do
    target=$(readlink "$fd")
    case "$target" in
      "$E2E_WORK/stderr" | "$E2E_WORK/inherited") fail "the keeper holds $target as ${fd##*/}" ;;
    esac
  done
}

# 300 KB of non-ASCII text (larger than one X11 request: served in increments).
for _ in $(seq 6000); do printf 'Grüße, 世界 — ünïcödé text; '; done >"$E2E_WORK/big.txt"
start_app "kept"
timeout 5 xclip -selection clipboard -i "$E2E_WORK/big.txt"
start_with_page
double_shift
wait_for 10 opened 1 || fail "no tolvane-open"
wait_for 10 clipboard_equals_file "$E2E_WORK/big.txt" || fail "the clipboard was not restored before exit"
exit_and_find_keeper
wait_for 10 clipboard_equals_file "$E2E_WORK/big.txt" || fail "the clipboard was lost at exit"
printf 'copied later' | timeout 5 xclip -selection clipboard -i
wait_for 10 gone "$KEEPER" || fail "the keeper did not end when another application took the clipboard"
[ "$(timeout 5 xclip -selection clipboard -o)" = "copied later" ] || fail "the later copy was not kept"

# An image.
start_tolvane
wait_for 30 grep -q '^e2e: e2e_echo {"ready":true}' "$E2E_WORK/stderr" || fail "the popover page did not load again"
wait_for 30 listeners 2 || fail "the program did not start again"
convert -size 40x30 gradient:red-blue -depth 8 "$E2E_WORK/before.png"
timeout 5 xclip -selection clipboard -t image/png -i "$E2E_WORK/before.png"
double_shift
wait_for 10 grep -q "^e2e: e2e_echo {\"keys\"" "$E2E_WORK/stderr" || fail "no tolvane-open on the second start"
exit_and_find_keeper
timeout 5 xclip -selection clipboard -t image/png -o >"$E2E_WORK/after.png" || fail "no image on the clipboard after exit"
[ "$(compare -metric AE "$E2E_WORK/before.png" "$E2E_WORK/after.png" null: 2>&1)" = 0 ] || fail "the image came back changed"
echo "ok"
