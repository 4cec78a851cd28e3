#pragma once
// Raw access to the system clipboard: its text, its image, and a count of its owner changes; and
// the text of the PRIMARY selection.
// The GTK implementation (gtk_clipboard.*) goes into the application context at start-up; until
// then, and in unit tests that put nothing there, the clipboard is empty and never changes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An image as tightly packed RGBA bytes, 4 per pixel, rows top to bottom.
struct RawImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RawImage&) const = default;
};

class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  virtual std::optional<std::string> read_text() = 0;
  // The PRIMARY selection's text: what is selected now in whichever application selected last.
  virtual std::optional<std::string> read_primary_text() = 0;
  virtual void write_text(const std::string& text) = 0;
  virtual std::optional<RawImage> read_image() = 0;
  virtual void write_image(const RawImage& image) = 0;
  // Empties the clipboard when this process owns it; another application's content stays.
  virtual void clear() = 0;
  // Grows by at least one whenever the clipboard gets a new owner, our own writes included; a
  // write has been counted by the time it returns.
  virtual std::uint64_t change_count() = 0;
};

// A clipboard that holds nothing, ignores writes and never changes owner.
std::shared_ptr<ClipboardAccess> empty_clipboard();

}  // namespace platform
