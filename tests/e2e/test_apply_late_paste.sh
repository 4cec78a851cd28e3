#!/usr/bin/env bash
# A paste-back into an application that takes the pasted text late, or never. The user's clipboard
# comes back only once the target has taken the result (asking which formats the clipboard offers
# is not taking it), and a result that was never taken stays on the clipboard, with a log line
# that says so instead of "pasted". Both applications lack the accessibility bridge, so the result
# goes by paste.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

clipboard_is() { [ "$(timeout 5 xclip -selection clipboard -o 2>/dev/null)" = "$1" ]; }
app_log_has() { grep -q "$1" "$E2E_WORK/app.log"; }
not_taken="apply: target never took the pasted text within 5 s — NOT putting the former clipboard back; the result is on the clipboard"

start_with_page

# Asks for the formats at once and for the text two seconds after Ctrl+V.
start_app "apply-late" NO_AT_BRIDGE=1 SELECTION_APP_PASTE_DELAY_MS=2000
printf 'user clip' | timeout 5 xclip -selection clipboard -i
double_shift
wait_for 30 opened 1 || fail "no tolvane-open"
wait_for 40 app_log_has "^PASTE$" || fail "the late reader never got Ctrl+V"
wait_for 20 app_log_has "^TEXT:" || fail "the late reader never pasted"
[ "$(grep "^TEXT:" "$E2E_WORK/app.log" | tail -1)" = "TEXT:before LATE ✓ after" ] ||
  fail "the late reader did not get the result: $(grep "^TEXT:" "$E2E_WORK/app.log" | tail -1)"
app_log_has "^TARGETS:.*UTF8_STRING" || fail "the late reader was not told the formats first"
wait_for 15 grep -q "apply: pasted$" "$LOG_FILE" || fail "no pasted line"
wait_for 15 clipboard_is "user clip" || fail "the user's clipboard did not come back after the result was taken"
kill "$APP_PID"

# Asks for the formats and never for the text.
start_app "apply-never" NO_AT_BRIDGE=1 SELECTION_APP_NEVER_PASTE=1
printf 'user clip' | timeout 5 xclip -selection clipboard -i
double_shift
wait_for 30 opened 2 || fail "no second tolvane-open"
wait_for 40 app_log_has "^TARGETS:.*UTF8_STRING" || fail "the never-reader did not ask for the formats"
wait_for 20 grep -qF "$not_taken" "$LOG_FILE" || fail "no line for a paste never taken: $(grep 'apply: ' "$LOG_FILE" | tail -1)"
[ "$(grep -c "apply: pasted$" "$LOG_FILE")" = 1 ] || fail "a paste never taken was logged as pasted"
clipboard_is "NEVER ✓" || fail "the result is not on the clipboard: $(timeout 5 xclip -selection clipboard -o 2>&1)"
! app_log_has "^TEXT:" || fail "the never-reader's text changed: $(grep "^TEXT:" "$E2E_WORK/app.log" | tail -1)"

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
