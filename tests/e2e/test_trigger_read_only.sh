#!/usr/bin/env bash
# A selection in a read-only text view (a non-editable GtkTextView, as zenity --text-info shows)
# is captured but not replaceable, so the popover offers the clipboard rather than a Replace that
# would change nothing and lose the result.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_app "readonly" SELECTION_APP_READ_ONLY=1
start_with_page
double_shift
wait_for 10 opened 1 || fail "no tolvane-open after a double Shift"
[ "$(field selectedText)" = '"readonly"' ] || fail "selectedText $(field selectedText)"
[ "$(field replaceable)" = false ] || fail "a read-only text view counts as replaceable"
grep -q "trigger: has_selection=true selection_len=8 copied=true replaceable=false" "$LOG_FILE" || fail "no capture line"
grep -q "trigger: not editable — app=selection_app role=text value_settable=false" "$LOG_FILE" || fail "no not-editable line"

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
