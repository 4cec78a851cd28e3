#pragma once
// The X11 side of the desktop helpers: displays, the pointer, synthetic chords through XTest,
// and the frontmost application through EWMH. Each thread uses a connection of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace platform::x11 {

// Active displays in the server's order, in pixels (X11 coordinates are pixels already).
std::vector<PixelRect> displays();
// The first display that contains the point; right and bottom edges lie outside.
std::optional<PixelRect> display_at(const std::vector<PixelRect>& all, Point p);
std::optional<Point> pointer();
// Ctrl plus the key, pressed and released.
void send_ctrl_chord(std::uint16_t key_code);
std::optional<std::int32_t> frontmost_pid();
// The top-left corner of the frontmost window.
std::optional<Point> frontmost_window_origin();
// WM_CLASS of the frontmost window: its instance and class names.
struct WindowClass {
  std::string instance, name;
};
std::optional<WindowClass> frontmost_window_class();
// The process of the window that owns the selection `selection` ("PRIMARY"): the owner window,
// or the nearest ancestor that names its process.
std::optional<std::int32_t> selection_owner_pid(const char* selection);
// Some modifier key (Shift, Ctrl, Alt, Super, AltGr...) is held down; locks do not count.
bool modifier_keys_down();
// Asks the window manager (or, without one, the server) to focus a window of `pid`.
void request_activation(std::int32_t pid);

}  // namespace platform::x11
