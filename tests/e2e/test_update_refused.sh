#!/usr/bin/env bash
# Installs that must not happen: a package whose signature does not verify, a truncated download
# and a download that hangs past the test build's 8-second install limit. Each time the installed
# program stays as it was and keeps running, and the log says why.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/update_lib.sh"

check_refused() {
  local mode=$1 line=$2
  start_update_backend "$mode"
  start_installed_tolvane
  wait_for 60 log_has "$line" || fail "$mode: no line '$line'"
  cmp -s "$INSTALLED" "$BUILD_DIR/tolvane_update_test" || fail "$mode: the installed program changed"
  [ "$(ls -A "$E2E_WORK/bin")" = tolvane ] || fail "$mode: stray files beside the program"
  log_has "starting Tolvane $NEXT_VERSION" && fail "$mode: the new version started"
  kill -0 "$TOLVANE_PID" || fail "$mode: the program ended"
  kill "$TOLVANE_PID"; wait "$TOLVANE_PID" 2>/dev/null
  kill "${E2E_PIDS[-2]}"; wait "${E2E_PIDS[-2]}" 2>/dev/null
  rm -f "$LOG_FILE"
}

check_refused bad-signature "updater: install failed: the package signature does not verify"
check_refused truncated "updater: install failed: transfer closed with"
check_refused hang "updater: install timed out — try again"
echo "ok"
