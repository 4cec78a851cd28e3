#!/usr/bin/env bash
# The real popover window holds its whole panel: after a short result and after a 30 KB result
# its height is the panel's, with the result buttons on screen; a receipts list taller than the
# room below the open's top edge scrolls in that room and leaves the edge where it was.
source "$(dirname "$0")/lib.sh"

pages="$E2E_WORK/pages"
mkdir -p "$pages"
sed 's|</body>|<script src="e2e_kit.js"></script>\n<script src="e2e_sizes.js"></script>\n</body>|' "$SOURCE_DIR/web/index.html" >"$pages/index.html"
cp "$SOURCE_DIR/tests/e2e/popover/e2e_kit.js" "$SOURCE_DIR/tests/e2e/popover/e2e_sizes.js" "$pages/"
export TOLVANE_E2E_PAGES="$pages"

start_tolvane
line_with() { grep "^e2e: e2e_echo {.*$1" "$E2E_WORK/stderr" | tail -1 | sed 's/^e2e: e2e_echo //'; }
# Each step waits for events inside the page; these bounds only catch a page that stopped.
for s in short long receipts; do
  wait_for 150 sh -c "grep -q '^e2e: e2e_echo {.*\"step\":\"$s\"' '$E2E_WORK/stderr' || grep -q '^e2e: e2e_echo {.*\"done\":' '$E2E_WORK/stderr'" \
    || fail "no step $s"
done
wait_for 30 sh -c "grep -q '^e2e: e2e_echo {.*\"done\":' '$E2E_WORK/stderr'" || fail "the page did not finish"
line_with '"done":' | grep -q '"errors":\[\]' || fail "page errors: $(line_with '"done":')"

node - "$(line_with '"step":"short"')" "$(line_with '"step":"long"')" "$(line_with '"step":"receipts"')" <<'JS' || fail "size checks failed"
const assert = require('assert');
const [short, long, receipts] = process.argv.slice(2).map((s) => JSON.parse(s));
for (const r of [short, long]) {
  const what = `${r.step} result: window ${r.window.width}x${r.window.height}, panel ${r.panel}, buttons end at ${r.buttonsBottom}`;
  assert.ok(r.whole, what);
  console.log(what);
}
const { before, after } = receipts;
const what = `receipts: top edge ${before.y} -> ${after.y}, height ${before.window.height} -> ${after.window.height}`;
assert.ok(receipts.grown, 'the receipts panel did not take its room: ' + what);
assert.equal(after.y, before.y, what);
assert.ok(after.y + after.window.height <= 800 - 8, 'below the screen: ' + what);
console.log(what);
JS
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
