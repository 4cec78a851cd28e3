#pragma once
// Raw access to the system clipboard: its text, its image, and a count of its owner changes.
// The GTK implementation (gtk_clipboard.*) is installed at start-up; until then, and in unit
// tests that install nothing, the clipboard is empty and never changes.
#include <cstdint>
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
  virtual void write_text(const std::string& text) = 0;
  virtual std::optional<RawImage> read_image() = 0;
  virtual void write_image(const RawImage& image) = 0;
  // Grows by at least one whenever the clipboard gets a new owner, our own writes included; a
  // write has been counted by the time it returns.
  virtual std::uint64_t change_count() = 0;
};

ClipboardAccess& clipboard_access();

// Installs the process-wide clipboard (start-up), or replaces it while alive (tests).
class ScopedClipboard {
 public:
  explicit ScopedClipboard(ClipboardAccess& replacement);
  ~ScopedClipboard();
  ScopedClipboard(const ScopedClipboard&) = delete;
  ScopedClipboard& operator=(const ScopedClipboard&) = delete;

 private:
  ClipboardAccess* previous_;
};

void install_clipboard(ClipboardAccess& access);  // for the life of the process

}  // namespace platform
