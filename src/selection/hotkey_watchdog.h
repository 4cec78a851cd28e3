#pragma once
// The watchdog's decision, as pure logic: every check compares how long ago the listener last
// saw a key with how long ago an independent observer saw one. A listener whose newest key is
// more than 5 s older than the observer's is dead and gets restarted; only the second dead
// check in a row is logged and reported, and a recovery is reported only after such a report.
#include <cstdint>
#include <optional>
#include <string>

namespace hotkey {

struct WatchdogState {
  bool reported = false;
  bool prev_alive = true;
};

struct WatchdogStep {
  bool alive = true;
  bool restart = false;                  // ask the listener to recreate its connection
  std::optional<bool> set_tap_active;    // new value of the shared health flag
  std::optional<std::string> log;        // one log line
  std::optional<bool> report_recovered;  // a fault report: true recovered, false dead
};

// gap_ms: time since the listener's newest key; idle_ms: time since the observer's newest key.
WatchdogStep watchdog_check(WatchdogState& state, std::uint64_t gap_ms, std::uint64_t idle_ms);

}  // namespace hotkey
