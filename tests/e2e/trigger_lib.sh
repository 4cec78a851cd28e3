# Helpers of the trigger tests: the GTK selection app, focus, the real popover under openbox, and
# the payloads that the test popover page (trigger_pages/) reports on standard error. Source after
# lib.sh.
APP="$BUILD_DIR/tests/support/selection_app/selection_app"
export TOLVANE_E2E_PAGES="$SOURCE_DIR/tests/e2e/trigger_pages"

# start_app WORD [ENV=VALUE...]: the app with "before WORD after", WORD selected.
start_app() {
  local word=$1; shift
  env "$@" "$APP" "$word" >"$E2E_WORK/app.log" 2>&1 &
  APP_PID=$!
  E2E_PIDS+=("$APP_PID")
  wait_for 10 grep -q READY "$E2E_WORK/app.log" || fail "the selection app did not start"
}
# xdotool ends on an X error when a window it is looking through vanishes meanwhile (an xclip
# that lost the clipboard, a keeper that ended), so the search is made again until it succeeds;
# the app's window, once found, is focused once.
app_window() { APP_WINDOW=$(timeout 5 xdotool search --sync --name '^selection app$' 2>/dev/null | head -1) && [ -n "$APP_WINDOW" ]; }
focus_app() { wait_for 15 app_window && timeout 5 xdotool windowfocus --sync "$APP_WINDOW"; }
start_with_page() {
  start_tolvane
  wait_for 30 grep -q '^e2e: e2e_echo {"ready":true}' "$E2E_WORK/stderr" || fail "the popover page did not load"
  wait_for 10 grep -q "hotkey: X11 input listener active" "$LOG_FILE" || fail "no keyboard listener"
}
double_shift() {
  focus_app || fail "cannot focus the selection app"
  timeout 5 xdotool key --delay 80 shift shift
}
opened() { [ "$(grep -c '^e2e: e2e_echo {"keys"' "$E2E_WORK/stderr")" -ge "$1" ]; }
last_open() { grep '^e2e: e2e_echo {"keys"' "$E2E_WORK/stderr" | tail -1 | sed 's/^e2e: e2e_echo //'; }
field() { last_open | jq -c ".open.$1"; }
# start_editor TEXT: mousepad with a document that holds TEXT; its window is EDITOR_WINDOW.
start_editor() {
  command -v mousepad >/dev/null || fail "mousepad is not installed (scripts/deps.sh installs it)"
  printf '%s' "$1" >"$E2E_WORK/doc.txt"
  mousepad --disable-server "$E2E_WORK/doc.txt" >"$E2E_WORK/mousepad.log" 2>&1 &
  EDITOR_PID=$!
  E2E_PIDS+=("$EDITOR_PID")
  EDITOR_WINDOW=$(timeout 20 xdotool search --sync --onlyvisible --pid "$EDITOR_PID" | head -1)
  [ -n "$EDITOR_WINDOW" ] || fail "mousepad did not open a window"
}
focus_editor() { timeout 5 xdotool windowfocus --sync "$EDITOR_WINDOW"; }
# The editor's whole text, through the clipboard.
editor_text() { focus_editor && timeout 5 xdotool key --delay 50 ctrl+a ctrl+c && timeout 5 xclip -selection clipboard -o 2>/dev/null; }
editor_text_is() { [ "$(editor_text)" = "$1" ]; }
# The real popover page (TOLVANE_E2E_PAGES unset): its window while shown, and its opens so far.
popover() { xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null | head -n 1; }
shown() { [ -n "$(popover)" ]; }
hidden() { [ -z "$(popover)" ]; }
opens() { grep -c "ui: open: hasSelection=true" "$LOG_FILE" 2>/dev/null; }
# open_real_popover: the program opened over a selection in the selection app by one double tap
# as soon as the keyboard listener is active, as a user does after a start: the open waits for
# the page if it has not loaded yet.
open_real_popover() {
  start_app "hello"
  start_tolvane
  wait_for 30 grep -qs "hotkey: X11 input listener active" "$LOG_FILE" || fail "no keyboard listener"
  double_shift || fail "no double tap"
  opened_real() { [ "$(opens)" -ge 1 ]; }
  wait_for 40 opened_real || fail "the page did not open: $(grep 'trigger: ' "$LOG_FILE" | tail -3)"
}
