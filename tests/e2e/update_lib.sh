# Helpers of the update tests: the test backend offering the next version of the program (a
# signed package holding tolvane_next_version), and the test build of the program installed in a
# folder of the test's own, which the update replaces.
NEXT_VERSION=$(cat "$BUILD_DIR/test-next-version")

# start_update_backend MODE: MODE is good, bad-signature, truncated or hang.
start_update_backend() {
  local out="$E2E_WORK/backend-$1.out"
  TOLVANE_FAKE_UPDATE_VERSION="$NEXT_VERSION" TOLVANE_FAKE_UPDATE_MODE="$1" \
    TOLVANE_FAKE_UPDATE_PROGRAM="$BUILD_DIR/tolvane_next_version" TOLVANE_FAKE_UPDATE_KEY="$BUILD_DIR/test-keys/update_test.key" \
    "$BUILD_DIR/fake_backend_server" >"$out" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 10 grep -q '^listening on ' "$out" || fail "the fake backend did not start"
  export TOLVANE_TEST_UPDATE_FEED="$(sed -n 's/^listening on //p' "$out")/updates/latest.json"
}

# Installs the test build as $INSTALLED and starts it with the given arguments; the page presses
# the popover's install button, and the background check runs at once.
start_installed_tolvane() {
  INSTALLED="$E2E_WORK/bin/tolvane"
  mkdir -p "$E2E_WORK/bin"
  cp "$BUILD_DIR/tolvane_update_test" "$INSTALLED"
  chmod 0755 "$INSTALLED"
  export TOLVANE_E2E_PAGES="$SOURCE_DIR/tests/e2e/update_pages" TOLVANE_TEST_UPDATE_FIRST_CHECK_MS=0
  TOLVANE="$INSTALLED"
  start_tolvane "$@"
}

log_has() { grep -qF -- "$1" "$LOG_FILE" 2>/dev/null; }
