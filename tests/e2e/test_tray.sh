#!/usr/bin/env bash
# The tray on a real display with no tray host: no crash, the menu's entries, labels, enabled
# states and Quit, and the icon decoded (or its failure logged).
source "$(dirname "$0")/lib.sh"

out=$(timeout 30 "$BUILD_DIR/tray_check" "$E2E_WORK/icons" 2>"$E2E_WORK/tray.stderr")
status=$?
[ "$status" -eq 0 ] && [ "$out" = "ok" ] || { cat "$E2E_WORK/tray.stderr" >&2; fail "tray checks (status $status): $out"; }
echo "ok"
