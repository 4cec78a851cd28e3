#!/usr/bin/env bash
# Hostile modules as client steps of the real program: a reference forged after a recursion
# through call_indirect (once SIGSEGV), 20,000 nested blocks (once a native stack overflow while
# sealing) and a module emitting a byte at a time (once an event per byte). Each run ends with its
# error, the output reaches the page in batches, and the program runs on: a well-behaved module
# still gives its result afterwards.
source "$(dirname "$0")/lib.sh"

SEEDS="$SOURCE_DIR/tests/fuzz/seeds/fuzz_seal_cast"
mkdir -p "$DATA_DIR/artifacts" "$E2E_WORK/pages"
cp "$SOURCE_DIR/tests/e2e/hostile_pages/"* "$E2E_WORK/pages/"
# Modules are named by their content address; the disk cache holds them, so no backend is asked.
place() {
  local digest
  digest=$(sha256sum "$1" | cut -d' ' -f1)
  cp "$1" "$DATA_DIR/artifacts/$digest.wasm"
  echo "$digest"
}
{
  echo "window.hostileModules = ["
  for name in forged_reference deep_nesting emit_flood; do
    echo "  { name: '$name', digest: '$(place "$SEEDS/$name.wasm")' },"
  done
  echo "];"
  echo "window.wellBehavedModule = '$(place "$BUILD_DIR/wasm_samples/upper.wasm")';"
} >"$E2E_WORK/pages/modules.js"

export TOLVANE_E2E_PAGES="$E2E_WORK/pages"
start_tolvane
report() { grep -m1 "^e2e: e2e_echo {\"$1\"" "$E2E_WORK/stderr"; }
wait_for 150 report after >/dev/null || {
  grep "e2e_echo" "$E2E_WORK/stderr" >&2
  kill -0 "$TOLVANE_PID" 2>/dev/null || fail "the program died"
  fail "the test page did not finish"
}
hostile() { grep "^e2e: e2e_echo {\"hostile\"" "$E2E_WORK/stderr" | grep "\"name\":\"$1\""; }

line=$(hostile forged_reference)
echo "$line" | grep -q '"ev":"fail"' && echo "$line" | grep -q "call stack exhausted" || fail "forged reference: $line"
line=$(hostile deep_nesting)
echo "$line" | grep -q '"ev":"fail"' && echo "$line" | grep -q "nested blocks" || fail "deep nesting: $line"
# 2 MiB emitted a byte at a time: the run ends at the output limit (or its compute budget on a
# busy machine), and the page got batches, not an event per byte.
line=$(hostile emit_flood)
echo "$line" | grep -q '"ev":"fail"' || fail "emit flood: $line"
tokens=$(echo "$line" | sed -n 's/.*"tokens":\([0-9]*\).*/\1/p')
bytes=$(echo "$line" | sed -n 's/.*"bytes":\([0-9]*\).*/\1/p')
[ -n "$tokens" ] && [ "$bytes" -gt 0 ] && [ "$tokens" -le $((bytes / 1024 + 2000)) ] || fail "emit flood: $tokens events for $bytes bytes"
line=$(report after)
echo "$line" | grep -q '"ev":"done"' && echo "$line" | grep -q '"text":"HELLO"' || fail "the next module did not run: $line"
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
