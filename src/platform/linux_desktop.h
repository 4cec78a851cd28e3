#pragma once
// The desktop helpers on Linux with X11: XTest, EWMH and XRandR for keys, windows and
// displays; AT-SPI2 for the focused element and its text.
#include <memory>

#include "platform/desktop.h"

namespace platform {

// One for the whole process, created on the first call.
std::shared_ptr<Desktop> linux_desktop();

}  // namespace platform
