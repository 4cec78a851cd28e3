/*
 * Replays short key scripts on a simulated clock and counts the triggers and escapes that come
 * out. Each raw key goes through a KeyTracker first, and what it lets through goes to a
 * ShiftTapDetector together with the current time. Both are new for each script, so no case
 * depends on another. The last test checks separately how often a listener disable is logged.
 */
#include "selection/hotkey_gesture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using hotkey::Clock;
using hotkey::KeyRole;
using hotkey::TapMessage;
using std::chrono::milliseconds;

namespace {

// A script of raw key events: "S+" Shift_L down, "S-" up, "R+"/"R-" Shift_R, "C+"/"C-" Control,
// "a+"/"a-" a letter, "E+"/"E-" Escape, "wN" N milliseconds pass.
struct Run {
  int triggers = 0;
  int escapes = 0;
};

Run play(const std::vector<std::string>& script, bool popover_open = false) {
  hotkey::KeyTracker tracker;
  hotkey::ShiftTapDetector detector;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  Run run;
  for (const auto& step : script) {
    if (step[0] == 'w') {
      now += milliseconds(std::stoi(step.substr(1)));
      continue;
    }
    platform::RawKeyEvent key;
    key.press = step[1] == '+';
    // The two Shifts need different key codes, so that releasing one while the other is held can
    // be told from the end of the hold.
    switch (step[0]) {
      case 'S': key = {50, KeyRole::Shift, key.press}; break;
      case 'R': key = {62, KeyRole::Shift, key.press}; break;
      case 'C': key = {37, KeyRole::OtherModifier, key.press}; break;
      case 'E': key = {9, KeyRole::Escape, key.press}; break;
      default: key = {38, KeyRole::Other, key.press}; break;
    }
    auto event = tracker.feed(key);
    if (!event) continue;
    if (auto message = detector.on_event(*event, now, popover_open)) {
      if (*message == TapMessage::Trigger) ++run.triggers;
      if (*message == TapMessage::Escape) ++run.escapes;
    }
  }
  return run;
}

struct Case {
  const char* name;
  std::vector<std::string> script;
  int triggers;
};

}  // namespace

TEST(ShiftDoubleTap, RecognisesTheGestureAndNothingElse) {
  // The limit is exclusive: 399 ms pairs, 400 ms does not, but the late tap then starts a new
  // pair. A trigger uses up both its taps, so three give one and four give two. A letter typed
  // while Shift is held does no harm; one between the taps does.
  const Case cases[] = {
      {"two taps 399 ms apart", {"S+", "S-", "w399", "S+", "S-"}, 1},
      {"two taps 400 ms apart", {"S+", "S-", "w400", "S+", "S-"}, 0},
      {"400 ms gap, then a quick third tap pairs with the second", {"S+", "S-", "w400", "S+", "S-", "w100", "S+", "S-"}, 1},
      {"capital letter then a quick tap", {"S+", "a+", "a-", "S-", "w200", "S+", "S-"}, 1},
      {"three quick taps trigger once", {"S+", "S-", "w100", "S+", "S-", "w100", "S+", "S-"}, 1},
      {"four quick taps trigger twice", {"S+", "S-", "S+", "S-", "S+", "S-", "S+", "S-"}, 2},
      {"left then right Shift", {"S+", "S-", "w100", "R+", "R-"}, 1},
      {"Control between the taps", {"S+", "S-", "C+", "C-", "S+", "S-"}, 1},
      {"a letter between the taps", {"S+", "S-", "a+", "a-", "S+", "S-"}, 0},
      {"Escape between the taps", {"S+", "S-", "E+", "E-", "S+", "S-"}, 0},
      {"a doubled release is one release", {"S+", "S-", "S-", "w100", "S+", "S-", "S-"}, 1},
      {"a release never pressed does nothing", {"S-", "S-", "S+", "S-"}, 0},
      {"both Shifts held count as one hold", {"S+", "R+", "S-", "R-", "w100", "S+", "S-"}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c.script).triggers, c.triggers) << c.name;
}

TEST(ShiftDoubleTap, EscapeOnlyWhileThePopoverIsOpen) {
  EXPECT_EQ(play({"E+", "E-"}, false).escapes, 0);
  EXPECT_EQ(play({"E+", "E-"}, true).escapes, 1);
  // With the popover closed, Escape still breaks a pending tap.
  EXPECT_EQ(play({"S+", "S-", "E+", "S+", "S-"}, false).triggers, 0);
}

// A refused disable also moves the reference time. The third call comes 4199 s after the logged
// one but 3599 s after the second, so it is refused; the fourth comes exactly 3600 s after the
// third and is logged.
TEST(ListenerDisableLog, OncePerHourMeasuredFromThePreviousDisable) {
  std::optional<Clock::time_point> last;
  auto t = Clock::time_point{} + std::chrono::hours(5);
  EXPECT_TRUE(hotkey::log_this_disable(last, t));
  EXPECT_FALSE(hotkey::log_this_disable(last, t + std::chrono::minutes(10)));
  EXPECT_FALSE(hotkey::log_this_disable(last, t + std::chrono::minutes(10) + std::chrono::seconds(3599)));
  EXPECT_TRUE(hotkey::log_this_disable(last, t + std::chrono::minutes(10) + std::chrono::seconds(3599 + 3600)));
}
