#!/usr/bin/env bash
# A selection that collapses to a caret between the capture and the apply (here the field drops it
# when the popover takes the focus) is put back before the result goes in: the result replaces the
# selected word instead of landing beside it. A one-line entry takes it in place, a multi-line
# text by paste.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_with_page
results() { grep -cE "apply: (replaced in place( \(unverified\))?|pasted)$" "$LOG_FILE"; }
at_least() { [ "$("$1")" -ge "$2" ]; }
last_text_is() { [ "$(grep "^TEXT:" "$E2E_WORK/app.log" | tail -1)" = "TEXT:$1" ]; }

# check_case N NAME [ENV=VALUE...]: the Nth capture and apply, into the selection app started with ENV.
check_case() {
  local n=$1 name=$2; shift 2
  start_app "apply-hello" SELECTION_APP_DROP_SELECTION=1 "$@"
  double_shift
  wait_for 30 opened "$n" || fail "$name: no tolvane-open"
  [ "$(field selectedText)" = '"apply-hello"' ] || fail "$name: selectedText $(field selectedText)"
  # On a loaded machine each accessibility request of the apply may wait out its time limit, so
  # the result can take many seconds to land.
  wait_for 40 at_least results "$n" || fail "$name: no apply result line: $(grep 'apply: ' "$LOG_FILE" | tail -1)"
  # The case only proves something when the selection was gone before the result arrived.
  local first
  first=$(grep -m1 -E "^(DROPPED|TEXT):" "$E2E_WORK/app.log")
  [ "$first" = "DROPPED:18" ] || fail "$name: the field did not drop its selection before the apply: ${first:-nothing}"
  wait_for 15 last_text_is "before HELLO ✓ after" ||
    fail "$name: the result did not replace the selected word: $(grep "^TEXT:" "$E2E_WORK/app.log" | tail -1)"
  kill "$APP_PID"
}

check_case 1 entry
check_case 2 "multi-line text" SELECTION_APP_MULTI_LINE=1

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
