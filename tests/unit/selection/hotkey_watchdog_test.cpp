#include "selection/hotkey_watchdog.h"

#include <gtest/gtest.h>

using hotkey::WatchdogState;
using hotkey::watchdog_check;

namespace {
constexpr std::uint64_t dead_gap = 60'000, busy_idle = 100;
}

TEST(Watchdog, QuietUserIsNotADeadListener) {
  WatchdogState state;
  // No key anywhere: the observer's idle time grows as fast as the listener's gap.
  auto step = watchdog_check(state, 90'000, 89'000);
  EXPECT_TRUE(step.alive);
  EXPECT_FALSE(step.restart);
  EXPECT_FALSE(step.log);
  // Exactly 5 s behind still counts as alive; one more millisecond does not.
  EXPECT_TRUE(watchdog_check(state, 5'100, 100).alive);
  EXPECT_FALSE(watchdog_check(state, 5'101, 100).alive);
}

TEST(Watchdog, FirstDeadCheckRestartsSilentlySecondReports) {
  WatchdogState state;
  auto first = watchdog_check(state, dead_gap, busy_idle);
  EXPECT_TRUE(first.restart);
  EXPECT_FALSE(first.log);
  EXPECT_FALSE(first.report_recovered);
  EXPECT_FALSE(first.set_tap_active);

  auto second = watchdog_check(state, dead_gap, busy_idle);
  EXPECT_TRUE(second.restart);
  EXPECT_EQ(second.log, "hotkey: X11 input listener appears dead, repairing");
  EXPECT_EQ(second.report_recovered, false);
  EXPECT_EQ(second.set_tap_active, false);

  // Still dead after the report: restart again, no new report.
  auto third = watchdog_check(state, dead_gap, busy_idle);
  EXPECT_TRUE(third.restart);
  EXPECT_FALSE(third.log);
  EXPECT_FALSE(third.report_recovered);
  EXPECT_EQ(third.set_tap_active, false);

  auto back = watchdog_check(state, 50, busy_idle);
  EXPECT_EQ(back.log, "hotkey: X11 input listener is alive again");
  EXPECT_EQ(back.report_recovered, true);
  EXPECT_EQ(back.set_tap_active, true);

  // A recovery without an earlier report is not reported.
  auto quiet = watchdog_check(state, 50, busy_idle);
  EXPECT_FALSE(quiet.report_recovered);
}

TEST(Watchdog, DeadAliveDeadNeverReports) {
  WatchdogState state;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(watchdog_check(state, dead_gap, busy_idle).report_recovered);
    EXPECT_FALSE(watchdog_check(state, 10, busy_idle).report_recovered);
  }
}

TEST(Watchdog, SaturatesInsteadOfWrapping) {
  WatchdogState state;
  EXPECT_TRUE(watchdog_check(state, UINT64_MAX, UINT64_MAX).alive);
}
