#!/usr/bin/env bash
# Self-update end to end: the background check announces the next version, the popover's install button
# downloads the signed package, the installed program is replaced in its folder (mode kept, no
# stray files) and the process hands over to the new program with the same arguments, which
# finds the single-instance name free and logs its start line.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/update_lib.sh"

start_update_backend good
start_installed_tolvane --first "second arg"
wait_for 60 log_has "updater: $NEXT_VERSION available" || fail "the background check did not find $NEXT_VERSION"
wait_for 60 log_has "starting Tolvane $NEXT_VERSION on linux" || fail "the new version did not start"
log_has "updater: installing $NEXT_VERSION — Tolvane will restart" || fail "no install line"
wait_for 10 log_has "next version: arguments --first second arg" || fail "the new program got other arguments"
log_has "next version: single instance taken" || fail "the old program kept the single-instance name"
cmp -s "$INSTALLED" "$BUILD_DIR/tolvane_next_version" || fail "the installed program is not the new one"
[ "$(stat -c %a "$INSTALLED")" = 755 ] || fail "the installed program lost its mode"
[ "$(ls -A "$E2E_WORK/bin")" = tolvane ] || fail "stray files beside the program: $(ls -A "$E2E_WORK/bin")"
# The relaunch replaces the process in place: the same pid now runs the new program.
kill -0 "$TOLVANE_PID" || fail "the relaunched program is not running"
echo "ok"
