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
  std::uint64_t taken_count() override { return 0; }
  // Nothing ever happens to it: waiting would only delay the caller.
  Handoff wait_for_handoff(std::uint64_t, std::uint64_t, const TimeSource&, TimeSource::time_point) override {
    return Handoff::NotTaken;
  }
};

}  // namespace

// The static is built once, on the first call, and every caller shares it, which works because it
// holds no state.
std::shared_ptr<ClipboardAccess> empty_clipboard() {
  static const auto empty = std::make_shared<EmptyClipboard>();
  return empty;
}

}  // namespace platform
