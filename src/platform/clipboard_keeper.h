#pragma once
// The user's clipboard outlives the program. After a capture or a paste the program owns the X11
// clipboard with what the user had copied, and on X11 that content dies with its owner. At exit
// it goes to the desktop's clipboard manager where one runs; otherwise a small detached process
// (this program started as "tolvane --keep-clipboard") keeps serving it until another
// application takes the clipboard, as the X11 command-line clipboard tools do.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/gtk_clipboard.h"

namespace platform {

inline constexpr std::string_view kKeepClipboardArgument = "--keep-clipboard";

// Main thread, once the main loop has ended. The log line that says where the content went
// (nothing when this process does not own the clipboard), or the one that says why it could not
// be kept.
Result<std::optional<std::string>> hand_over_clipboard_at_exit();

// The keeper's main(): reads the content from standard input, takes the clipboard, says "ready"
// on standard output and serves until another owner takes the clipboard or the display closes.
int run_clipboard_keeper(int argc, char** argv);

// The keeper's input: "T" and the text, or "I", width and height (4 bytes each, little-endian)
// and the RGBA bytes.
std::string encode_clipboard(const ClipboardContent& content);
std::optional<ClipboardContent> decode_clipboard(std::string_view bytes);

}  // namespace platform
