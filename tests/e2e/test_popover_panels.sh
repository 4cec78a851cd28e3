#!/usr/bin/env bash
# The real popover after a real trigger: it opens centred on the screen of the selection with its
# top edge fixed while a result streams in, the settings panel saves a change that settings.json
# then holds, and every panel is shown once. Screenshots of each step are kept in the build
# folder (test-artifacts/panel-*.png).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

pages="$E2E_WORK/pages"
mkdir -p "$pages/v1"
sed 's|</body>|<script src="e2e_kit.js"></script>\n<script src="e2e_panels.js"></script>\n</body>|' "$SOURCE_DIR/web/index.html" >"$pages/index.html"
cp "$SOURCE_DIR/tests/e2e/popover/e2e_kit.js" "$SOURCE_DIR/tests/e2e/popover/e2e_panels.js" "$pages/"
echo '{"address":"0x5c3bD6a1f2e94a7b8C0d1E2f3A4b5C6d7E8f9A0b","usdc_balance":"5.00","redeemable":"0"}' >"$pages/v1/wallet"
export TOLVANE_E2E_PAGES="$pages"
shots="$BUILD_DIR/test-artifacts"
mkdir -p "$shots"

start_app "hello"
# The bounds below only catch a program or page that stopped: each holds on a machine loaded
# many times over.
start_tolvane
wait_for 120 grep -q '^e2e: e2e_echo {"ready":true}' "$E2E_WORK/stderr" || fail "the popover page did not load"
wait_for 30 grep -q "hotkey: X11 input listener active" "$LOG_FILE" || fail "no keyboard listener"
double_shift

# The echoed objects come back with their keys sorted.
report() { grep "^e2e: e2e_echo {.*\"$1\":" "$E2E_WORK/stderr" | tail -1 | sed 's/^e2e: e2e_echo //'; }
step_line() { grep "^e2e: e2e_echo {.*\"step\":\"$1\"" "$E2E_WORK/stderr" | tail -1 | sed 's/^e2e: e2e_echo //'; }
failed_early() { report done | grep -q .; }
await_step() {
  local name=$1
  wait_for 120 sh -c "grep -q '^e2e: e2e_echo {.*\"step\":\"$name\"' '$E2E_WORK/stderr' || grep -q '^e2e: e2e_echo {.*\"done\":' '$E2E_WORK/stderr'" \
    || fail "no step $name: $(grep -a "e2e:\|CONSOLE\|rror" "$E2E_WORK/stderr" | tail -5)"
  failed_early && fail "the page stopped: $(report done)"
  import -window root "$shots/panel-$name.png" || fail "no screenshot of $name"
}
ack() { touch "$pages/ack-$1"; }

await_step menu
ack menu
await_step result
# Centred on the work area of the screen (the whole 1280 x 800 screen: no panels under Xvfb),
# the top edge where it was at the first pass, and the height growing while the text streams.
step_line result | node -e '
const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
const g = r.geo;
const assert = require("assert");
for (const p of g) assert.ok(Math.abs(p.x - Math.round((1280 - p.w) / 2)) <= 1, "not centred: " + JSON.stringify(p));
assert.ok(g.every((p) => p.y === g[0].y), "the top edge moved: " + JSON.stringify(g));
assert.ok(g[g.length - 2].h > g[0].h, "the panel did not grow while streaming: " + JSON.stringify(g));
assert.ok(g.every((p) => p.h <= 400), "a result is capped at half the work area: " + JSON.stringify(g));
console.log("popover top edge held at y=" + g[0].y + " while the height went " + g.map((p) => p.h).join(" → "));
' || fail "placement checks failed"
ack result

await_step settings
# The keys go to the popover, as a user's would: make sure it holds the input focus first.
popover=$(xdotool search --onlyvisible --name '^Tolvane$' | head -n 1)
[ -n "$popover" ] || fail "the popover is not on screen"
timeout 5 xdotool windowfocus --sync "$popover" || fail "cannot focus the popover"
timeout 5 xdotool type --delay 30 light
timeout 5 xdotool key Return
has_light() { grep -q '"theme": *"light"' "$DATA_DIR/settings.json" 2>/dev/null; }
wait_for 60 has_light || fail "settings.json did not take the theme: $(cat "$DATA_DIR/settings.json" 2>&1); search field: $(grep -a 'ui: ' "$LOG_FILE" | tail -3)"
ack settings
await_step settings-saved
step_line settings-saved | grep -q '"theme":true' || fail "the page did not switch to the light theme"
ack settings-saved
for s in receipts wallet share signin upgrade; do
  await_step $s
  ack $s
done
wait_for 60 sh -c "grep -q '^e2e: e2e_echo {.*\"done\":' '$E2E_WORK/stderr'" || fail "the page did not finish"
report done | grep -q '"errors":\[\]' || fail "page errors: $(report done)"
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "screenshots: $shots/panel-*.png"
echo "ok"
