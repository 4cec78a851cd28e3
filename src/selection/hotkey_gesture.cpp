/*
 * Reduces raw keys to key-down and modifier events, then finds the double tap of Shift by timing
 * its releases. KeyTracker must see the events in order, since it decides from the keys it holds
 * as pressed.
 */
#include "selection/hotkey_gesture.h"

namespace hotkey {

std::optional<TapEvent> KeyTracker::feed(const RawKeyEvent& key) {
  if (key.press) {
    pressed_.insert(key.keycode);
    switch (key.role) {
      case KeyRole::Shift:
        shifts_held_.insert(key.keycode);
        return TapEvent{TapEvent::Kind::FlagsChanged, false, true};
      case KeyRole::OtherModifier:
        return TapEvent{TapEvent::Kind::FlagsChanged, false, !shifts_held_.empty()};
      case KeyRole::Escape:
        return TapEvent{TapEvent::Kind::KeyDown, true, false};
      case KeyRole::Other:
        return TapEvent{TapEvent::Kind::KeyDown, false, false};
    }
    return std::nullopt;
  }
  if (pressed_.erase(key.keycode) == 0) return std::nullopt;
  if (key.role == KeyRole::Shift) {
    // With both Shift keys down, releasing one still reports Shift as held.
    shifts_held_.erase(key.keycode);
    return TapEvent{TapEvent::Kind::FlagsChanged, false, !shifts_held_.empty()};
  }
  if (key.role == KeyRole::OtherModifier) return TapEvent{TapEvent::Kind::FlagsChanged, false, !shifts_held_.empty()};
  return std::nullopt;
}

std::optional<TapMessage> ShiftTapDetector::on_event(const TapEvent& event, Clock::time_point now, bool popover_open) {
  if (event.kind == TapEvent::Kind::KeyDown) {
    // An ordinary key breaks the pair, so typing two capitals quickly is no double tap.
    last_shift_release_.reset();
    if (event.escape && popover_open) return TapMessage::Escape;
    return std::nullopt;
  }
  bool released = shift_down_ && !event.shift_down;
  shift_down_ = event.shift_down;
  if (!released) return std::nullopt;
  // Releases 399 ms apart trigger; at 400 ms the second one starts a new pair.
  if (last_shift_release_ && now - *last_shift_release_ < kWindow) {
    last_shift_release_.reset();
    return TapMessage::Trigger;
  }
  last_shift_release_ = now;
  return std::nullopt;
}

bool log_this_disable(std::optional<Clock::time_point>& last, Clock::time_point now) {
  bool log = !last || std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() >= 3600;
  // Updated even when nothing is logged, so losses every ten minutes give one line.
  last = now;
  return log;
}

}  // namespace hotkey
