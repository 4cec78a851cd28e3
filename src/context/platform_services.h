#pragma once
// The operating system's services behind the code's seams. Each starts inert, so a context that
// nobody filled in never drives the real display, keychain or browser; start-up puts the
// desktop's own here, tests their fakes. Shared pointers, because threads that outlive a command
// keep using them.
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/time_source.h"
#include "platform/clipboard_access.h"
#include "platform/desktop.h"

namespace platform {
class Keychain;
}

// Opens a URL in the user's browser, or fails with the reason it could not.
using UrlOpener = std::function<Result<>(const std::string& url)>;

// An opener that opens nothing and says so.
UrlOpener no_url_opener();

struct Platform {
  // The older keychain entry that the token's one-time move reads. Unset, nothing is asked.
  std::shared_ptr<platform::Keychain> keychain;
  // The system clipboard; an empty one that never changes until start-up puts GTK's here.
  std::shared_ptr<platform::ClipboardAccess> clipboard = platform::empty_clipboard();
  // Keys, windows, displays and the focused element: one that does nothing and reports nothing
  // until start-up puts X11 and AT-SPI's here.
  std::shared_ptr<platform::Desktop> desktop = platform::inert_desktop();
  // The browser: the system opener from start-up on.
  UrlOpener open_url = no_url_opener();
  // What every bounded wait and pause follows; tests put a clock of their own here.
  std::shared_ptr<const TimeSource> clock = steady_time();
};
