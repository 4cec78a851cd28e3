#pragma once
// System-wide key presses and releases, listen-only: an XInput2 raw-key connection to the X
// server on the root window, for one thread. Sees every key whichever window has the focus,
// even while another client grabs the keyboard.
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// What a key is to the listener's gestures.
enum class KeyRole { Shift, OtherModifier, Escape, Other };

struct RawKeyEvent {
  std::uint32_t keycode = 0;
  KeyRole role = KeyRole::Other;
  bool press = false;
};

class RawKeyConnection {
 public:
  // Nothing when there is no display or it lacks XInput 2.
  static std::unique_ptr<RawKeyConnection> open();
  ~RawKeyConnection();
  RawKeyConnection(const RawKeyConnection&) = delete;
  RawKeyConnection& operator=(const RawKeyConnection&) = delete;

  enum class Wait { Keys, Woken, Timeout, Lost };
  // Blocks until keys arrive, `wake_fd` (if not -1) becomes readable, `timeout_ms` passes
  // (-1: no limit) or the connection to the X server is lost.
  Wait wait(int wake_fd, int timeout_ms);
  // Hands every key event already received to `fn`; repeats of a held key are left out.
  void drain(const std::function<void(const RawKeyEvent&)>& fn);

 private:
  struct Impl;
  explicit RawKeyConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
