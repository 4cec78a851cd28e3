#include "selection/clipboard.h"

#include <atomic>

namespace platform {
namespace {

struct EmptyClipboard final : ClipboardAccess {
  std::optional<std::string> read_text() override { return std::nullopt; }
  void write_text(const std::string&) override {}
  std::optional<RawImage> read_image() override { return std::nullopt; }
  void write_image(const RawImage&) override {}
  std::uint64_t change_count() override { return 0; }
};

EmptyClipboard empty_clipboard;
std::atomic<ClipboardAccess*> current{&empty_clipboard};

}  // namespace

ClipboardAccess& clipboard_access() { return *current.load(); }

void install_clipboard(ClipboardAccess& access) { current.store(&access); }

ScopedClipboard::ScopedClipboard(ClipboardAccess& replacement) : previous_(current.exchange(&replacement)) {}
ScopedClipboard::~ScopedClipboard() { current.store(previous_); }

}  // namespace platform

std::optional<std::string> clipboard_read_text() { return platform::clipboard_access().read_text(); }

void clipboard_write_text(const std::string& text) { platform::clipboard_access().write_text(text); }

ClipboardSnapshot clipboard_snapshot() {
  if (auto text = clipboard_read_text()) return {ClipboardSnapshot::Text{std::move(*text)}};
  if (auto image = platform::clipboard_access().read_image()) return {ClipboardSnapshot::Image{std::move(*image)}};
  return {};
}

void clipboard_restore(const ClipboardSnapshot& snapshot) {
  if (const auto* text = std::get_if<ClipboardSnapshot::Text>(&snapshot.held)) {
    clipboard_write_text(text->text);
  } else if (const auto* image = std::get_if<ClipboardSnapshot::Image>(&snapshot.held)) {
    platform::clipboard_access().write_image(image->image);
  }
}

std::uint64_t clipboard_change_count() { return platform::clipboard_access().change_count(); }
