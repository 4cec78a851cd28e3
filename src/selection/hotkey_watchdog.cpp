/*
 * Judges from two silences whether the listener still sees keys, and returns the actions for the
 * caller to carry out.
 */
#include "selection/hotkey_watchdog.h"

namespace hotkey {

namespace {
constexpr std::uint64_t kSlackMs = 5000;
}  // namespace

WatchdogStep watchdog_check(WatchdogState& state, std::uint64_t gap_ms, std::uint64_t idle_ms) {
  WatchdogStep step;
  // A gap of 36000 ms against 30000 idle is dead, 34000 is alive.
  step.alive = gap_ms <= idle_ms || gap_ms - idle_ms <= kSlackMs;  // gap <= idle + slack, without overflow
  if (step.alive) {
    if (state.reported) {
      step.set_tap_active = true;
      step.log = "hotkey: X11 input listener is alive again";
      step.report_recovered = true;
    }
    state.reported = false;
    state.prev_alive = true;
    return step;
  }
  step.restart = true;
  // The first dead check after a live one only restarts; a second in a row logs and reports once.
  if (state.prev_alive || state.reported) {
    if (state.reported) step.set_tap_active = false;
  } else {
    step.set_tap_active = false;
    step.log = "hotkey: X11 input listener appears dead, repairing";
    step.report_recovered = false;
    state.reported = true;
  }
  state.prev_alive = false;
  return step;
}

}  // namespace hotkey
