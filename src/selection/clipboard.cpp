/*
 * Forwards reads and writes to the clipboard object, and pairs a snapshot with a restore so that a
 * caller can use the clipboard and then put its content back.
 */
#include "selection/clipboard.h"

std::optional<std::string> clipboard_read_text(platform::ClipboardAccess& board) { return board.read_text(); }

void clipboard_write_text(platform::ClipboardAccess& board, const std::string& text) { board.write_text(text); }

ClipboardSnapshot clipboard_snapshot(platform::ClipboardAccess& board) {
  if (auto text = board.read_text()) return {ClipboardSnapshot::Text{std::move(*text)}};
  if (auto image = board.read_image()) return {ClipboardSnapshot::Image{std::move(*image)}};
  // Content that reads as neither text nor image ends here as Nothing, so clipboard_restore()
  // writes nothing for it.
  return {};
}

void clipboard_restore(platform::ClipboardAccess& board, const ClipboardSnapshot& snapshot) {
  if (const auto* text = std::get_if<ClipboardSnapshot::Text>(&snapshot.held)) {
    board.write_text(text->text);
  } else if (const auto* image = std::get_if<ClipboardSnapshot::Image>(&snapshot.held)) {
    board.write_image(image->image);
  }
}

std::uint64_t clipboard_change_count(platform::ClipboardAccess& board) { return board.change_count(); }
