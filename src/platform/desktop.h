#pragma once
// The desktop helpers that the trigger, the paste-back and the warm-up need: pointer, synthetic
// copy and paste chords, the frontmost application, display geometry, and the focused text
// element through the accessibility bus. Every helper answers an empty result instead of
// failing; callers decide what empty means.
//
// Callers reach the `Desktop` through the application context: an inert one until start-up puts
// the X11/AT-SPI implementation there, an in-memory fake in unit tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// In pixels: x, y, width, height.
struct PixelRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// A text selection in UTF-16 units: where it starts and how long it is.
struct TextRange {
  std::int64_t location = 0, length = 0;
  bool operator==(const TextRange&) const = default;
};

// A focused accessible element; the implementation keeps what it needs inside.
class Element {
 public:
  virtual ~Element() = default;
};

// The copy and paste keys. On this platform they are sent with Ctrl.
inline constexpr std::uint16_t kKeyC = 8;
inline constexpr std::uint16_t kKeyV = 9;

// Some helpers keep the names the rest of the program knows them by, which come from desktops
// with a command key, application bundles and privacy settings. On X11 they mean:
// - send_cmd_key: the Ctrl chord of the key (kKeyC copies, kKeyV pastes), sent through XTest;
// - bundle_id_of: the process name (/proc/<pid>/comm), the pid as text when that cannot be read,
//   "none" for no process;
// - enable_ax: sets the session's one accessibility flag (org.a11y.Status IsEnabled), which makes
//   the toolkits of every application, not only `pid`'s, serve the accessibility bus;
// - request_ax_trust: whether the AT-SPI accessibility bus answers; nothing is asked of the user;
// - open_privacy_pane: nothing: X11 has no privacy settings, and listening to keys or reading other
//   windows needs no grant.
// platform::imp::spawn_ax_enabler (selection/ax_warmup.h) calls enable_ax for each application
// that comes to the front and asks it for its focused element, so that its toolkit builds its
// accessible tree before the first capture needs it.
class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual std::optional<Point> cursor_display() = 0;
  virtual void send_cmd_key(std::uint16_t key_code) = 0;
  // Some modifier key (Shift, Ctrl, Alt, Super, AltGr) is held down now: a chord sent meanwhile
  // reaches the application with that modifier added, and means something else there.
  virtual bool modifiers_held() = 0;
  // The frontmost window is a terminal emulator's (by its window class, or by the accessible
  // role "terminal" of `focused` when one is given): there Ctrl+C interrupts the running program
  // instead of copying, and the text shown cannot be replaced.
  virtual bool frontmost_is_terminal(const Element* focused) = 0;
  // The process that owns the PRIMARY selection, which every application sets to the text
  // selected in it; nothing when no one owns it or its owner names no process.
  virtual std::optional<std::int32_t> primary_owner_pid() = 0;
  virtual std::optional<std::int32_t> frontmost_pid() = 0;
  virtual std::unique_ptr<Element> focused_element() = 0;
  virtual std::optional<std::int32_t> element_pid(const Element& element) = 0;
  virtual std::optional<TextRange> selected_range(const Element& element) = 0;
  // Both ask about `focused` when given (the element a capture already found: looking it up walks
  // the application's accessible tree again), else about the focused element looked up afresh.
  virtual std::optional<PixelRect> selection_rect(const Element* focused) = 0;
  virtual bool is_replaceable(const Element* focused) = 0;
  virtual std::string not_editable_reason() = 0;
  virtual std::optional<PixelRect> monitor_rect() = 0;
  virtual bool activate_app(std::int32_t pid, std::chrono::milliseconds budget) = 0;
  virtual std::string bundle_id_of(std::int64_t pid) = 0;
  virtual void enable_ax(std::int32_t pid) = 0;
  virtual void open_privacy_pane(const std::string& anchor) = 0;
  virtual bool request_ax_trust() = 0;

  // In-place replacement in one application's focused element.
  virtual std::unique_ptr<Element> app_focused_element(std::int32_t pid) = 0;
  virtual bool selected_text_settable(const Element& element) = 0;
  // The element is an editor's multi-line text: editors undo a paste in one step, but the insert
  // and the delete of an in-place replacement in two (and the first leaves old and new side by
  // side), so its replacement goes by paste.
  virtual bool prefers_paste(const Element& element) = 0;
  virtual bool set_selected_text(const Element& element, const std::string& text) = 0;
  virtual bool set_selected_range(const Element& element, TextRange range) = 0;
  // Both handles stand for the same element of the same application (handles obtained apart
  // are distinct objects even for one element).
  virtual bool same_element(const Element& a, const Element& b) = 0;
};

// A desktop that does nothing and reports nothing: no pointer, no focused element, no windows.
std::shared_ptr<Desktop> inert_desktop();

}  // namespace platform
