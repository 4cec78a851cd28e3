/*
 * Implements the desktop interface with fixed answers: queries give an empty optional, null
 * pointer, empty string or false, and actions do nothing. The object holds no state, so one
 * instance can serve every caller.
 */
#include "platform/desktop.h"

namespace platform {

namespace {

struct InertDesktop final : Desktop {
  std::optional<Point> cursor_display() override { return std::nullopt; }
  void send_cmd_key(std::uint16_t) override {}
  bool modifiers_held() override { return false; }
  bool frontmost_is_terminal(const Element*) override { return false; }
  std::optional<std::int32_t> primary_owner_pid() override { return std::nullopt; }
  std::optional<std::int32_t> frontmost_pid() override { return std::nullopt; }
  std::unique_ptr<Element> focused_element() override { return nullptr; }
  std::optional<std::int32_t> element_pid(const Element&) override { return std::nullopt; }
  std::optional<TextRange> selected_range(const Element&) override { return std::nullopt; }
  std::optional<PixelRect> selection_rect(const Element*) override { return std::nullopt; }
  bool is_replaceable(const Element*) override { return false; }
  std::string not_editable_reason() override { return {}; }
  std::optional<PixelRect> monitor_rect() override { return std::nullopt; }
  // Returns at once, without using the time budget.
  bool activate_app(std::int32_t, std::chrono::milliseconds) override { return false; }
  // Empty for any pid, whereas on X11 a missing process gives "none".
  std::string bundle_id_of(std::int64_t) override { return {}; }
  void enable_ax(std::int32_t) override {}
  void open_privacy_pane(const std::string&) override {}
  bool request_ax_trust() override { return false; }
  std::unique_ptr<Element> app_focused_element(std::int32_t) override { return nullptr; }
  bool selected_text_settable(const Element&) override { return false; }
  bool prefers_paste(const Element&) override { return false; }
  bool set_selected_text(const Element&, const std::string&) override { return false; }
  bool set_selected_range(const Element&, TextRange) override { return false; }
  // False even when both arguments are the same object.
  bool same_element(const Element&, const Element&) override { return false; }
};

}  // namespace

std::shared_ptr<Desktop> inert_desktop() {
  // Built once, on the first call; the static keeps its own reference, so the object stays alive
  // after callers drop theirs.
  static const auto inert = std::make_shared<InertDesktop>();
  return inert;
}

}  // namespace platform
