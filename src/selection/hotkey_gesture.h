#pragma once
// The gestures of the keyboard listener, as pure logic: a double tap of Shift, and Escape while
// the popover is open. Fed from raw key presses and releases, in the listener thread only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "platform/raw_keys.h"

namespace hotkey {

enum class TapMessage : std::uint8_t { Trigger = 0, Escape = 1, PointerOutside = 2 };

using platform::KeyRole;
using platform::RawKeyEvent;

// The listener's view of one key event: a key going down (non-modifier keys), or the modifier
// state changing (with whether Shift is now held).
struct TapEvent {
  enum class Kind { KeyDown, FlagsChanged } kind = Kind::KeyDown;
  bool escape = false;      // KeyDown of Escape
  bool shift_down = false;  // FlagsChanged: Shift held after this event
};

// Turns raw presses and releases into tap events. Releases of keys never seen pressed are
// dropped: synthetic input can deliver a modifier release twice. Releases of ordinary keys are
// not events at all.
class KeyTracker {
 public:
  std::optional<TapEvent> feed(const RawKeyEvent& key);

 private:
  std::set<std::uint32_t> pressed_;
  std::set<std::uint32_t> shifts_held_;
};

using Clock = std::chrono::steady_clock;

// The Shift fields of the tap state: fresh for every listener connection.
class ShiftTapDetector {
 public:
  static constexpr auto kWindow = std::chrono::milliseconds(400);
  // Returns the message to send, if any.
  std::optional<TapMessage> on_event(const TapEvent& event, Clock::time_point now, bool popover_open);

 private:
  bool shift_down_ = false;
  std::optional<Clock::time_point> last_shift_release_;
};

// Whether a disable of the listener connection is worth a log line: the first one, and any
// that comes at least an hour after the previous disable (logged or not). Updates `last`.
bool log_this_disable(std::optional<Clock::time_point>& last, Clock::time_point now);

}  // namespace hotkey
