#pragma once
// The system clipboard through GTK, for the life of the process. GTK may only be touched on
// the main thread: other threads hand their request to the main loop and wait, with a time
// limit, so that a clipboard owner that never answers cannot hang them. The owner-change count
// comes from XFixes on a connection of its own, independent of the main loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clipboard_access.h"

namespace platform {

// Call on the main thread after gtk_init and platform::mark_main_thread. The clipboard lives for
// the rest of the process; its owner watch starts with the first call.
std::shared_ptr<ClipboardAccess> install_gtk_clipboard();

// What this process put on the clipboard: text or an image.
struct ClipboardContent {
  std::optional<std::string> text;
  std::optional<RawImage> image;
};

// Main thread only. Takes the clipboard with `content` (offered as text or as images in the
// usual formats, and marked for a clipboard manager to keep); `on_lost` runs when another owner
// takes it.
void own_clipboard(ClipboardContent content, std::function<void()> on_lost = {});
// Main thread only. What this process still owns on the clipboard, if anything.
std::optional<ClipboardContent> owned_clipboard();

}  // namespace platform
