#!/usr/bin/env bash
# A page of the tests' own, loaded in the real shell's popover, drives the page interface:
# a command round trip with its event, an unknown command, window size, position and monitors,
# and the content security policy. The popover stays hidden meanwhile.
source "$(dirname "$0")/lib.sh"

export TOLVANE_E2E_PAGES="$SOURCE_DIR/tests/e2e/pages"
start_tolvane
report() { grep -m1 '^e2e: e2e_echo {"done"' "$E2E_WORK/stderr"; }
wait_for 30 report >/dev/null || { cat "$E2E_WORK/stderr" >&2; fail "the test page did not report"; }
line=$(report)
[ "$line" = 'e2e: e2e_echo {"done":true,"failures":[]}' ] || fail "page checks failed: $line"
grep -q '^e2e: e2e_echo {"n":1,"text":"päge ✓"}$' "$E2E_WORK/stderr" || fail "the command's arguments did not arrive intact"

[ -z "$(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null)" ] || fail "the popover is visible"
kill -0 "$TOLVANE_PID" || fail "program exited"

# Web storage and caches stay in the program's own folders (beside the start-at-login entry,
# which start-up writes on purpose).
stray=$(cd "$HOME" && find . -type f ! -path './.local/share/app.tolvane.desktop/*' ! -path './.local/state/app.tolvane.desktop/*' \
  ! -path './.config/autostart/tolvane.desktop')
[ -z "$stray" ] || fail "files outside the program's folders: $stray"
echo "ok"
