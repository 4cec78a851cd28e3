#!/usr/bin/env bash
# A client step in the real program runs on compiled code: the module is sealed, compiled in the
# background while the first runs use the interpreter, and later runs log that compiled code ran,
# with the same result. The code cache is a private folder holding each object with its digest,
# from which the program's next start runs the module compiled from its first run.
source "$(dirname "$0")/lib.sh"

mkdir -p "$DATA_DIR/artifacts" "$E2E_WORK/pages"
cp "$SOURCE_DIR/tests/e2e/compiled_pages/"* "$E2E_WORK/pages/"
# The module is named by its content address; the disk cache holds it, so no backend is asked.
digest=$(sha256sum "$BUILD_DIR/wasm_samples/upper.wasm" | cut -d' ' -f1)
cp "$BUILD_DIR/wasm_samples/upper.wasm" "$DATA_DIR/artifacts/$digest.wasm"
echo "window.upperModule = '$digest';" >"$E2E_WORK/pages/modules.js"

export TOLVANE_E2E_PAGES="$E2E_WORK/pages"
export SKERROW_COMPILED=1
start_tolvane
compiled_run() { grep -m1 "pipeline: wasm ${digest:0:12} spent .*, compiled code)" "$E2E_WORK/stderr"; }
wait_for 150 compiled_run >/dev/null || {
  grep "pipeline: wasm\|e2e_echo" "$E2E_WORK/stderr" | tail -5 >&2
  kill -0 "$TOLVANE_PID" 2>/dev/null || fail "the program died"
  fail "no client step ran on compiled code"
}
# The first run had no compiled code yet and said so.
grep -m1 "pipeline: wasm ${digest:0:12} spent" "$E2E_WORK/stderr" | grep -q "interpreter" ||
  fail "the first run did not say it ran on the interpreter"
# Every run so far gave the upper-cased text, on either tier.
three_done() { [ "$(grep "^e2e: e2e_echo {" "$E2E_WORK/stderr" | grep -c '"ev":"done"')" -ge 3 ]; }
wait_for 60 three_done || fail "runs did not finish"
grep "^e2e: e2e_echo {" "$E2E_WORK/stderr" | grep '"run"' | grep -v '"text":"HELLO [0-9]*"' &&
  fail "a run gave another result"
cache="$HOME/.cache/skerrow/code"
[ "$(stat -c %a "$cache")" = 700 ] || fail "the code cache is not private: $(stat -c %a "$cache")"
ls "$cache"/*.so >/dev/null 2>&1 && ls "$cache"/*.so.sha256 >/dev/null 2>&1 || fail "no cached code with its digest"
kill -0 "$TOLVANE_PID" || fail "program exited"

# After a restart the module's code is found in the cache when it is sealed: the first run is
# already on compiled code, and says where the code came from.
kill "$TOLVANE_PID"; wait "$TOLVANE_PID" 2>/dev/null
start_tolvane
first_run() { grep -m1 "pipeline: wasm ${digest:0:12} spent" "$E2E_WORK/stderr"; }
wait_for 60 first_run >/dev/null || fail "no run after the restart"
first_run | grep -q ", compiled code loaded from the cache)$" ||
  fail "the first run after the restart was not on cached code: $(first_run)"
kill -0 "$TOLVANE_PID" || fail "program exited after the restart"
echo "ok"
