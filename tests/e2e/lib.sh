# Shared helpers of the end-to-end tests. Source it from a test_*.sh script, which ctest runs
# with the build directory as its one argument. Every test gets its own Xvfb, session bus and
# temporary HOME (scripts/with-display.sh), so tests can run side by side.
set -u
BUILD_DIR=$(cd "${1:?build directory}" && pwd)
SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TOLVANE="$BUILD_DIR/tolvane"

# Re-runs the calling script under its own display, once.
if [ -z "${TOLVANE_E2E_DISPLAY:-}" ]; then
  export TOLVANE_E2E_DISPLAY=1
  exec "$SOURCE_DIR/scripts/with-display.sh" "$0" "$@"
fi

E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-e2e.XXXXXX")
export HOME="$E2E_WORK/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
DATA_DIR="$HOME/.local/share/app.tolvane.desktop"
LOG_FILE="$HOME/.local/state/app.tolvane.desktop/logs/tolvane.log"
# The backend origin of this build is a placeholder: requests to it (the automatic fault reports)
# must not leave the machine. A proxy on a closed local port refuses them at once; loopback (the
# test backend and update feeds) is reached directly.
export https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

E2E_PIDS=()
e2e_cleanup() {
  local pid
  # A process a test stopped (SIGSTOP) ends only once it runs again.
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$E2E_WORK"
}
trap e2e_cleanup EXIT

# On failure: the program's log and, for a crash, what it printed last on standard error.
fail() {
  echo "FAIL: $*" >&2
  [ -f "$LOG_FILE" ] && tail -n 30 "$LOG_FILE" >&2
  if [ -s "$E2E_WORK/stderr" ]; then
    echo "--- standard error of the program:" >&2
    tail -n 30 "$E2E_WORK/stderr" >&2
  fi
  exit 1
}

# Starts the program in the background; its pid is in TOLVANE_PID and its stderr in $E2E_WORK/stderr.
start_tolvane() {
  # Emptied here: the background start's redirection may empty it only after a caller already
  # read an earlier start's lines in it.
  : >"$E2E_WORK/stderr"
  "$TOLVANE" "$@" 2>>"$E2E_WORK/stderr" &
  TOLVANE_PID=$!
  E2E_PIDS+=("$TOLVANE_PID")
}

# wait_for SECONDS COMMAND...: polls until COMMAND succeeds. Every wait is for something that
# happens, so its bound only matters when it does not: SECONDS is what an idle machine needs, and
# E2E_WAIT_SCALE (3 unless set) stretches it for a machine whose cores are busy many times over.
wait_for() {
  local seconds=$(($1 * ${E2E_WAIT_SCALE:-3})); shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# start_openbox: a window manager without a compositing manager, managing the screen (its pid in
# WM_PID). When it does not, the test fails with what openbox printed and, if it is still running,
# its state.
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
start_openbox() {
  command -v openbox >/dev/null || fail "openbox is not installed (scripts/deps.sh installs it)"
  openbox >"$E2E_WORK/openbox.log" 2>&1 &
  local pid=$!
  WM_PID=$pid
  E2E_PIDS+=("$pid")
  openbox_settled() { wm_up || ! kill -0 "$pid" 2>/dev/null; }
  wait_for 20 openbox_settled
  wm_up && return 0
  if kill -0 "$pid" 2>/dev/null; then
    echo "openbox (pid $pid) is running but has not managed the screen:" >&2
    ps -o pid,stat,etime,wchan:32,args -p "$pid" >&2
  else
    wait "$pid"
    echo "openbox ended with status $?:" >&2
  fi
  cat "$E2E_WORK/openbox.log" >&2
  fail "openbox did not start"
}
