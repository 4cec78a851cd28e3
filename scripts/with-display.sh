#!/usr/bin/env bash
# Runs a command under its own Xvfb, D-Bus session bus and runtime directory.
# Usage: with-display.sh COMMAND [ARGS...]. Ends both servers when the command ends.
set -u
# -noreset: by default Xvfb resets itself whenever its last client leaves, and a client that
# connects during that reset is refused ("Failed to open the display"). A desktop session keeps
# clients connected all along, so a display that never resets is also the one users have.
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-display.XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
if [ ! -s "$work/display" ]; then
  echo "with-display: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2
  kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; exit 1
fi
export DISPLAY=":$(cat "$work/display")"
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
{ read -r bus_address; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS="$bus_address"
child=""
cleanup() {
  [ -z "$child" ] || { kill "$child" 2>/dev/null; wait "$child" 2>/dev/null; }
  kill "$bus_pid" "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# In the background so that a signal to this script ends the command too (bash runs traps only
# once a foreground command has finished); standard input stays the command's.
"$@" <&0 &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
