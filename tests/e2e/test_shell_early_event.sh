#!/usr/bin/env bash
# An event sent to a window as soon as it is made, before its page has run a script, waits for
# the page and reaches its listener once, as an open sent to a popover page that is still loading.
source "$(dirname "$0")/lib.sh"

export TOLVANE_E2E_PAGES="$SOURCE_DIR/tests/e2e/pages"
"$BUILD_DIR/shell_check" early.html tolvane-early '{"early":"päge ✓"}' 2>"$E2E_WORK/stderr" &
E2E_PIDS+=($!)
said() { grep -q "^e2e: e2e_echo $1\$" "$E2E_WORK/stderr"; }
wait_for 30 said '{"times":[0-9]*}' || fail "the page never heard the early event: $(grep '^e2e:' "$E2E_WORK/stderr")"
said '{"heard":{"early":"päge ✓"}}' || fail "the early event came changed: $(grep '^e2e: e2e_echo {"heard"' "$E2E_WORK/stderr")"
said '{"times":1}' || fail "the page heard the early event $(grep -o '"times":[0-9]*' "$E2E_WORK/stderr")"
echo "ok"
