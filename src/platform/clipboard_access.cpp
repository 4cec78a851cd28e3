#include "platform/clipboard_access.h"

namespace platform {

namespace {

struct EmptyClipboard final : ClipboardAccess {
  std::optional<std::string> read_text() override { return std::nullopt; }
  std::optional<std::string> read_primary_text() override { return std::nullopt; }
  void write_text(const std::string&) override {}
  std::optional<RawImage> read_image() override { return std::nullopt; }
  void write_image(const RawImage&) override {}
  void clear() override {}
  std::uint64_t change_count() override { return 0; }
};

}  // namespace

std::shared_ptr<ClipboardAccess> empty_clipboard() {
  static const auto empty = std::make_shared<EmptyClipboard>();
  return empty;
}

}  // namespace platform
