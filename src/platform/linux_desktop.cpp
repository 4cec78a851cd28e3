#include "platform/linux_desktop.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/atspi_session.h"
#include "platform/terminal_class.h"
#include "platform/x11_session.h"

namespace platform {

namespace {

const char* yes_no(bool value) { return value ? "true" : "false"; }

class LinuxDesktop final : public Desktop {
 public:
  // X11 coordinates are device pixels already: the scale of every display is 1.
  std::optional<Point> cursor_display() override {
    auto p = x11::pointer();
    if (!p || !x11::display_at(x11::displays(), *p)) return std::nullopt;
    return p;
  }

  void send_cmd_key(std::uint16_t key_code) override { x11::send_ctrl_chord(key_code); }

  bool modifiers_held() override { return x11::modifier_keys_down(); }

  // The window class first: it costs one X11 request, and terminals without an accessibility
  // bridge (xterm, urxvt) have nothing else to show.
  bool frontmost_is_terminal(const Element* focused) override {
    if (auto window_class = x11::frontmost_window_class();
        window_class && is_terminal_window_class(window_class->instance, window_class->name))
      return true;
    return focused && atspi::role_of(*focused) == "terminal";
  }

  std::optional<std::int32_t> primary_owner_pid() override { return x11::selection_owner_pid("PRIMARY"); }

  std::optional<std::int32_t> frontmost_pid() override { return x11::frontmost_pid(); }

  // The focused element of the frontmost application: the accessibility bus has no
  // system-wide focus, so the application comes from the window manager.
  std::unique_ptr<Element> focused_element() override {
    auto pid = frontmost_pid();
    return pid ? atspi::focused_in(*pid) : nullptr;
  }

  std::optional<std::int32_t> element_pid(const Element& element) override { return atspi::pid_of(element); }

  std::optional<TextRange> selected_range(const Element& element) override { return atspi::selected_range(element); }

  std::optional<PixelRect> selection_rect(const Element* focused) override {
    auto looked_up = focused ? nullptr : focused_element();
    const Element* element = focused ? focused : looked_up.get();
    if (!element) return std::nullopt;
    auto rect = atspi::selection_bounds(*element);
    if (!rect || !x11::display_at(x11::displays(), {rect->x, rect->y})) return std::nullopt;
    return rect;
  }

  bool is_replaceable(const Element* focused) override {
    auto looked_up = focused ? nullptr : focused_element();
    const Element* element = focused ? focused : looked_up.get();
    if (!element) return false;
    // Whatever its role, only an element in the EDITABLE state takes the result: the paste
    // fallback into a read-only view would change nothing and lose the result.
    return atspi::editable_state(*element);
  }

  std::string not_editable_reason() override {
    auto front = frontmost_pid();
    std::string app = front ? bundle_id_of(*front) : "?";
    if (auto element = focused_element()) {
      return "app=" + app + " role=" + atspi::role_of(*element).value_or("?") +
             " value_settable=" + yes_no(atspi::editable_state(*element)) +
             " seltext_settable=" + yes_no(atspi::text_editable(*element));
    }
    std::string detail = "app element unavailable";
    if (auto probe = front ? atspi::probe_app(*front) : std::nullopt) {
      detail = "app_el: role=" + (probe->role.empty() ? std::string("?") : probe->role) +
               " focused_win=" + yes_no(probe->focused_window) + " focused_el=" + yes_no(probe->focused_element);
    }
    return "app=" + app + " — no focused AX element (" + detail + ")";
  }

  std::optional<PixelRect> monitor_rect() override {
    auto all = x11::displays();
    if (all.empty()) return std::nullopt;
    if (all.size() == 1) return all.front();
    auto point = x11::frontmost_window_origin();
    if (!point) point = x11::pointer();
    if (!point) return std::nullopt;
    return x11::display_at(all, *point);
  }

  bool activate_app(std::int32_t pid, std::chrono::milliseconds budget) override {
    auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
      if (frontmost_pid() == pid) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      x11::request_activation(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  }

  // The process name stands in for a bundle identifier.
  std::string bundle_id_of(std::int64_t pid) override {
    if (pid <= 0) return "none";
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return std::to_string(pid);
  }

  // The accessibility switch on this desktop is one flag for the whole session.
  void enable_ax(std::int32_t) override { atspi::switch_on_toolkits(); }

  // X11 has no privacy panes: listening to keys and reading other windows need no grant.
  void open_privacy_pane(const std::string&) override {}

  bool request_ax_trust() override { return atspi::bus_available(); }

  std::unique_ptr<Element> app_focused_element(std::int32_t pid) override { return atspi::focused_in(pid); }

  bool selected_text_settable(const Element& element) override { return atspi::text_editable(element); }

  bool prefers_paste(const Element& element) override { return atspi::multi_line(element); }

  bool set_selected_text(const Element& element, const std::string& text) override {
    return atspi::replace_selection(element, text);
  }

  bool set_selected_range(const Element& element, TextRange range) override {
    return atspi::select_range(element, range);
  }

  bool same_element(const Element& a, const Element& b) override { return atspi::same_node(a, b); }
};

}  // namespace

std::shared_ptr<Desktop> linux_desktop() {
  static const auto desktop = std::make_shared<LinuxDesktop>();
  return desktop;
}

}  // namespace platform
