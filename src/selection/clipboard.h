#pragma once
// What the trigger and the paste-back keep of the user's clipboard while they borrow it, and
// the four clipboard operations they use. Failures are silent: a read gives nothing, a
// snapshot gives Nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/clipboard_access.h"

struct ClipboardSnapshot {
  struct Text {
    std::string text;
  };
  struct Image {
    platform::RawImage image;
  };
  struct Nothing {};
  std::variant<Nothing, Text, Image> held;

  bool is_nothing() const { return std::holds_alternative<Nothing>(held); }
};

std::optional<std::string> clipboard_read_text(platform::ClipboardAccess& board);
void clipboard_write_text(platform::ClipboardAccess& board, const std::string& text);
// Text wins over an image when the clipboard offers both; an empty string counts as text.
ClipboardSnapshot clipboard_snapshot(platform::ClipboardAccess& board);
// Nothing leaves the clipboard as it is.
void clipboard_restore(platform::ClipboardAccess& board, const ClipboardSnapshot& snapshot);
std::uint64_t clipboard_change_count(platform::ClipboardAccess& board);
