#!/usr/bin/env bash
# Backing out as a user does, in the real program: with no browser to open (xdg-open exits 3) the
# sign-in ends at once with that reason and the panel no longer waits, and the share panel says why
# its link did not open; a share link revoked with Escape before it was confirmed leaves the
# clipboard, which holds the user's own text again.
source "$(dirname "$0")/lib.sh"

mkdir -p "$E2E_WORK/bin"
printf '#!/bin/sh\necho "$@" >>"%s"\nexit 3\n' "$E2E_WORK/xdg-open.calls" >"$E2E_WORK/bin/xdg-open"
chmod +x "$E2E_WORK/bin/xdg-open"
export PATH="$E2E_WORK/bin:$PATH"

pages="$E2E_WORK/pages"
mkdir -p "$pages"
sed 's|</body>|<script src="e2e_kit.js"></script>\n<script src="e2e_backout.js"></script>\n</body>|' "$SOURCE_DIR/web/index.html" >"$pages/index.html"
cp "$SOURCE_DIR/tests/e2e/popover/e2e_kit.js" "$SOURCE_DIR/tests/e2e/popover/e2e_backout.js" "$pages/"
export TOLVANE_E2E_PAGES="$pages"

clipboard() { timeout 5 xclip -selection clipboard -o 2>/dev/null; }
printf "the user's own text" | timeout 5 xclip -selection clipboard -i
[ "$(clipboard)" = "the user's own text" ] || fail "the test could not fill the clipboard"

# The last report whose text matches $1.
report() { grep "^e2e: e2e_echo {.*$1" "$E2E_WORK/stderr" | tail -1 | sed 's/^e2e: e2e_echo //'; }
await_step() {
  wait_for 120 sh -c "grep -q '^e2e: e2e_echo {.*\"step\":\"$1\"' '$E2E_WORK/stderr' || grep -q '^e2e: e2e_echo {.*\"done\":' '$E2E_WORK/stderr'" \
    || fail "no step $1: $(grep -a "e2e:\|CONSOLE\|rror" "$E2E_WORK/stderr" | tail -5)"
  report '"done":' | grep -q . && fail "the page stopped: $(report '"done":')"
  return 0
}

start_tolvane
await_step signin
line=$(report '"step":"signin"')
echo "sign-in: $line"
echo "$line" | node -e '
const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
const assert = require("assert");
assert.equal(r.msg, "the browser could not be opened: xdg-open exited with status 3");
assert.ok(r.hint.startsWith("Sign-in didn'"'"'t complete"), r.hint);
assert.ok(r.ms < 60000, "the sign-in waited " + r.ms + " ms");
' || fail "the sign-in did not end with the opener's failure"
grep -q "/auth/github/start?port=" "$E2E_WORK/xdg-open.calls" || fail "xdg-open was not asked to open the sign-in address"
grep -q "sign-in: opened browser" "$LOG_FILE" && fail "the log says the browser was opened"
grep -q "ui: sign-in failed: the browser could not be opened: xdg-open exited with status 3" "$LOG_FILE" \
  || fail "the page did not log the failure"

await_step copied
link=$(report '"step":"copied"' | node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).link)')
wait_for 10 sh -c "[ \"\$(timeout 5 xclip -selection clipboard -o 2>/dev/null)\" = '$link' ]" \
  || fail "the link is not on the clipboard: $(clipboard)"
touch "$pages/ack-copied"
await_step opened
report '"step":"opened"' | grep -qF '"msg":"the browser could not be opened: xdg-open exited with status 3"' \
  || fail "the share panel did not show why its link did not open: $(report '"step":"opened"')"
grep -q "ui: open_external refused: the browser could not be opened: xdg-open exited with status 3" "$LOG_FILE" \
  || fail "no log line of the link that did not open"
await_step revoked
wait_for 20 sh -c "[ \"\$(timeout 5 xclip -selection clipboard -o 2>/dev/null)\" = \"the user's own text\" ]" \
  || fail "the clipboard holds \"$(clipboard)\", not the user's text, after the link was revoked"
grep -q "share: the revoked link left the clipboard; what it held before is back" "$LOG_FILE" || fail "no log line of the give-back"
touch "$pages/ack-revoked"
wait_for 30 sh -c "grep -q '^e2e: e2e_echo {.*\"done\":' '$E2E_WORK/stderr'" || fail "the page did not finish"
report '"done":' | grep -q '"errors":\[\]' || fail "page errors: $(report '"done":')"
echo "PASS"
