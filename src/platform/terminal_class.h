#pragma once
// Recognises a terminal emulator's window by its X11 window class. In a terminal Ctrl+C is the
// interrupt of the running program, not a copy, and what it shows cannot be edited in place.
#include <string_view>

namespace platform {

// `instance` and `class_name` are the two halves of WM_CLASS ("xterm", "XTerm"); either one
// naming a terminal is enough, whatever its case.
bool is_terminal_window_class(std::string_view instance, std::string_view class_name);

}  // namespace platform
