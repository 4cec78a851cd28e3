#pragma once
// The clipboard operations of the trigger, the paste-back and the share panel's link. Failures
// are silent: a read gives nothing, a snapshot gives Nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "context/clipboard_snapshot.h"
#include "platform/clipboard_access.h"

std::optional<std::string> clipboard_read_text(platform::ClipboardAccess& board);
void clipboard_write_text(platform::ClipboardAccess& board, const std::string& text);
// Text wins over an image when the clipboard offers both; an empty string counts as text.
ClipboardSnapshot clipboard_snapshot(platform::ClipboardAccess& board);
// Nothing leaves the clipboard as it is.
void clipboard_restore(platform::ClipboardAccess& board, const ClipboardSnapshot& snapshot);
std::uint64_t clipboard_change_count(platform::ClipboardAccess& board);
