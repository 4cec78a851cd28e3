#pragma once
// The operating system's services behind the code's seams: the desktop's own from start-up on,
// fakes in tests. Shared pointers, because threads that outlive a command keep using them.
#include <memory>

#include "platform/clipboard_access.h"
#include "platform/linux_desktop.h"

namespace platform {
class Keychain;
}

struct Platform {
  // The older keychain entry that the token's one-time move reads. Unset, nothing is asked.
  std::shared_ptr<platform::Keychain> keychain;
  // The system clipboard; an empty one that never changes until start-up puts GTK's here.
  std::shared_ptr<platform::ClipboardAccess> clipboard = platform::empty_clipboard();
  // Keys, windows, displays and the focused element: X11 and AT-SPI unless a test fakes them.
  std::shared_ptr<platform::Desktop> desktop = platform::linux_desktop();
};
