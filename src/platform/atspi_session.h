#pragma once
// The accessibility side of the desktop helpers, over AT-SPI2. Every call runs on one thread
// of its own that owns the AT-SPI connection (libatspi is not thread-safe) and answers within
// a bounded time; without a session bus nothing is started at all, because libatspi aborts the
// process when it finds no bus.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace platform::atspi {

// Whether a session bus exists and the accessibility bus answers on it.
bool bus_available();
// Asks toolkits that build their accessibility tree only on demand to build it.
void switch_on_toolkits();


// The focused element of the application `pid`.
std::unique_ptr<Element> focused_in(std::int32_t pid);
std::optional<std::int32_t> pid_of(const Element& element);
std::optional<std::string> role_of(const Element& element);
std::optional<TextRange> selected_range(const Element& element);
// The screen rectangle of the selected text, in pixels; nothing for an empty selection.
std::optional<PixelRect> selection_bounds(const Element& element);
// The element offers the editable-text interface and is in the EDITABLE state.
bool text_editable(const Element& element);
// The element is in the EDITABLE state: a read-only text view keeps its text role and may keep
// the editable-text interface, but never this state.
bool editable_state(const Element& element);
// The element is in the MULTI_LINE state.
bool multi_line(const Element& element);
bool replace_selection(const Element& element, const std::string& text);
bool select_range(const Element& element, TextRange range);
// The two handles name one object: the same application connection and object path.
bool same_node(const Element& a, const Element& b);

// For the not-editable reason when no element has the focus.
struct AppProbe {
  std::string role;
  bool focused_window = false;
  bool focused_element = false;
};
std::optional<AppProbe> probe_app(std::int32_t pid);

// Code-point offsets (AT-SPI) to UTF-16 units (the selection's unit everywhere else), and back.
TextRange to_utf16(const std::string& text, std::int64_t start, std::int64_t end);
std::pair<std::int64_t, std::int64_t> from_utf16(const std::string& text, TextRange range);

}  // namespace platform::atspi
