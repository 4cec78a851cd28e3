#!/usr/bin/env bash
# The popover page in the real program: opened with a capture payload on "tolvane-open", it lists
# the actions that the test backend serves, under the shell's content security policy; after an
# open with prices the window holds the whole panel; a streamed 100 KiB result arrives whole.
# Prints the time from the open to the painted list (median of 10 opens from the cache), the
# time to render a 100 KiB markdown result and the stream's timings, and keeps a screenshot in
# the build folder.
source "$(dirname "$0")/lib.sh"

"$BUILD_DIR/fake_backend_server" >"$E2E_WORK/backend.out" 2>&1 &
E2E_PIDS+=($!)
wait_for 10 grep -q '^listening on ' "$E2E_WORK/backend.out" || fail "the fake backend did not start"
backend=$(sed -n 's/^listening on //p' "$E2E_WORK/backend.out")

# The page may only connect to its own origin and the build's backend, so the listing that the
# test backend serves is handed to the page from its own origin.
pages="$E2E_WORK/pages"
mkdir -p "$pages/v1"
node -e 'fetch(process.argv[1]).then((r) => { if (!r.ok) process.exit(1); return r.text(); })
  .then((t) => require("fs").writeFileSync(process.argv[2], t))' "$backend/v1/actions" "$pages/v1/actions" \
  || fail "the fake backend did not list actions"
mkdir -p "$pages/v1/credits"
node -e 'fetch(process.argv[1], { method: "POST", body: "{}" }).then((r) => { if (!r.ok) process.exit(1); return r.text(); })
  .then((t) => require("fs").writeFileSync(process.argv[2], t))' "$backend/v1/credits/quote" "$pages/v1/credits/quote" \
  || fail "the fake backend did not quote prices"
sed 's|</body>|<script src="e2e_kit.js"></script>\n<script src="e2e_smoke.js"></script>\n</body>|' "$SOURCE_DIR/web/index.html" >"$pages/index.html"
cp "$SOURCE_DIR/tests/e2e/popover/e2e_kit.js" "$SOURCE_DIR/tests/e2e/popover/e2e_smoke.js" "$pages/"
# The stream goes in pieces of 64 characters (1,600 of them, not the benchmark's 25,600): the
# test checks that it arrives whole, the benchmark how fast.
echo '{"pieceChars": 64}' >"$pages/e2e-options.json"
export TOLVANE_E2E_PAGES="$pages"

start_tolvane
report() { grep -m1 '^e2e: e2e_echo {.*"done":true' "$E2E_WORK/stderr"; }
# The page reports each stage as it ends; a bound per stage only catches a page that stopped,
# and holds on a machine loaded many times over.
for stage in opens renders sized; do
  wait_for 120 sh -c "grep -q '^e2e: e2e_echo {.*\"stage\":\"$stage\"' '$E2E_WORK/stderr' || grep -q '^e2e: e2e_echo {.*\"done\":true' '$E2E_WORK/stderr'" \
    || fail "the page did not report its stage $stage"
done
wait_for 120 report >/dev/null || fail "the page did not report"
line=$(report)
echo "$line"
json=${line#e2e: e2e_echo }
node - "$json" <<'JS' || fail "smoke checks failed: $json"
const r = JSON.parse(process.argv[2]);
const assert = require('assert');
assert.deepEqual(r.errors, []);
assert.deepEqual(r.rows.slice(0, 2), ['Fix grammar', 'Give me the gist']);
assert.ok(!r.rows.includes('Unreleased'));
assert.equal(r.size.width, 400);
// An open with prices leaves the window as large as the whole panel, animation or not.
assert.ok(r.sized, `window ${r.size.width}x${r.size.height}, panel ${r.panelSize.width}x${r.panelSize.height}`);
console.log(`popover window after an open with prices: ${r.size.width}x${r.size.height}`);
assert.ok(r.streamWhole, 'a streamed 100 KiB result arrives whole and rendered');
console.log(`popover open to painted list from cache: median ${r.openMedianMs} ms, best ${r.openMinMs} ms of 10 (cold open ${r.openColdMs} ms)`);
console.log(`100 KiB markdown render: first ${r.markdownFirstMs} ms, median ${r.markdownMedianMs} ms, best ${r.markdownMinMs} ms of 10`);
console.log(`100 KiB streamed in ${r.streamPieces} pieces over ${r.streamMs} ms; last piece to drawn result ${r.streamDoneMs} ms`);
JS

# The page had a real trigger show the popover (it ends on the streamed result); keep a screenshot of it.
shown() { [ -n "$(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null)" ]; }
if wait_for 5 shown; then
  sleep 0.5
  mkdir -p "$BUILD_DIR/test-artifacts"
  import -window root "$BUILD_DIR/test-artifacts/popover-smoke.png" || fail "no screenshot"
  echo "screenshot: $BUILD_DIR/test-artifacts/popover-smoke.png"
else
  echo "no screenshot: the trigger did not show the popover"
fi
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
