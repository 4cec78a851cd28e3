#pragma once
// In-memory stand-ins for the desktop helpers and the clipboard, which a test puts into its
// context (or its platform record) with `borrowed`. The clipboard counts owner changes and takes
// of its content like the real one; the desktop records keys and activations and models one
// focused text element of the target application.
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard_access.h"
#include "platform/clipboard_counts.h"
#include "platform/desktop.h"

// A shared pointer to a fake the test owns, for the context: the test outlives every use.
template <class T>
std::shared_ptr<T> borrowed(T& fake) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &fake);
}

// The pid of some other application. The code under test takes its own process's pid for
// Tolvane itself, so a fixed number would turn into "Tolvane is focused" whenever the test process
// happens to get it; one past the test's own pid never does. `nth` names further applications.
inline std::int32_t other_app_pid(int nth = 1) { return static_cast<std::int32_t>(::getpid()) + nth; }

struct FakeClipboard : platform::ClipboardAccess {
  std::mutex mu;
  std::optional<std::string> text;
  std::optional<std::string> primary;  // the PRIMARY selection's text
  std::optional<platform::RawImage> image;
  std::uint64_t count = 0;  // owner changes
  std::uint64_t taken = 0;  // times an application was given the content
  std::condition_variable changed;  // either count grew

  // An application pasting: it is given the text, which counts as taking the content.
  std::optional<std::string> paste_text() {
    std::optional<std::string> given;
    {
      std::lock_guard l(mu);
      given = text;
      if (given) ++taken;
    }
    changed.notify_all();
    return given;
  }

  std::optional<std::string> read_text() override {
    std::lock_guard l(mu);
    return text;
  }
  std::optional<std::string> read_primary_text() override {
    std::lock_guard l(mu);
    return primary;
  }
  void write_text(const std::string& t) override {
    {
      std::lock_guard l(mu);
      text = t;
      image.reset();
      ++count;
    }
    changed.notify_all();
  }
  std::optional<platform::RawImage> read_image() override {
    std::lock_guard l(mu);
    return image;
  }
  void write_image(const platform::RawImage& i) override {
    {
      std::lock_guard l(mu);
      image = i;
      text.reset();
      ++count;
    }
    changed.notify_all();
  }
  void clear() override {
    {
      std::lock_guard l(mu);
      text.reset();
      image.reset();
      ++count;
    }
    changed.notify_all();
  }
  std::uint64_t change_count() override {
    std::lock_guard l(mu);
    return count;
  }
  std::uint64_t taken_count() override {
    std::lock_guard l(mu);
    return taken;
  }
  platform::Handoff wait_for_handoff(std::uint64_t owners, std::uint64_t taken_before, const TimeSource& clock,
                                     TimeSource::time_point deadline) override {
    std::unique_lock l(mu);
    clock.wait_until(changed, l, deadline, [&] { return count != owners || taken != taken_before; });
    return platform::handoff_seen(owners, count, taken_before, taken);
  }
};

struct FakeElement : platform::Element {
  explicit FakeElement(int id) : id(id) {}
  int id;
};

struct FakeDesktop : platform::Desktop {
  std::mutex mu;
  std::optional<platform::Point> cursor = platform::Point{10, 20};
  std::optional<std::int32_t> front = other_app_pid();
  bool focused = true;  // the frontmost application has a focused element
  std::optional<platform::PixelRect> sel_rect = platform::PixelRect{1, 2, 3, 4};
  bool replaceable = true;
  std::optional<platform::PixelRect> monitor = platform::PixelRect{0, 0, 1280, 800};
  bool activates = true;
  std::function<void(std::uint16_t)> on_key;  // what the focused application does with a chord
  // Whether the user holds a modifier key, asked anew at every look (nothing: never).
  std::function<bool()> held;
  bool terminal = false;  // the frontmost window is a terminal's
  std::optional<std::int32_t> primary_owner = other_app_pid();

  // The target application's focused text element, for the in-place path.
  bool app_element = true;
  int element_id = 1;  // which element has the focus; the one range below is whichever's it is
  std::optional<platform::TextRange> range = platform::TextRange{6, 9};
  bool settable = true;
  bool multi_line = false;
  bool set_succeeds = true;
  // The range the element reports after the text was set; by default the new text is selected.
  std::function<std::optional<platform::TextRange>(platform::TextRange, const std::string&)> range_after_set;
  // Whether putting the range back after a refocus works.
  bool range_restorable = true;
  // What refocusing does to the selection (e.g. collapse it); nothing by default.
  std::function<void()> on_activate;

  std::vector<std::uint16_t> keys;
  std::vector<std::int32_t> activations;
  std::vector<std::string> set_texts;
  int selection_rect_calls = 0;


  std::optional<platform::Point> cursor_display() override { return cursor; }
  void send_cmd_key(std::uint16_t key) override {
    std::function<void(std::uint16_t)> hook;
    {
      std::lock_guard l(mu);
      keys.push_back(key);
      hook = on_key;
    }
    if (hook) hook(key);
  }
  bool modifiers_held() override { return held && held(); }
  bool frontmost_is_terminal(const platform::Element*) override { return terminal; }
  std::optional<std::int32_t> primary_owner_pid() override { return primary_owner; }
  std::optional<std::int32_t> frontmost_pid() override { return front; }
  std::unique_ptr<platform::Element> focused_element() override {
    return focused ? std::make_unique<FakeElement>(element_id) : nullptr;
  }
  std::optional<std::int32_t> element_pid(const platform::Element&) override { return front; }
  std::optional<platform::TextRange> selected_range(const platform::Element&) override {
    std::lock_guard l(mu);
    return range;
  }
  std::optional<platform::PixelRect> selection_rect(const platform::Element*) override {
    ++selection_rect_calls;
    return sel_rect;
  }
  bool is_replaceable(const platform::Element*) override { return replaceable; }
  std::string not_editable_reason() override { return "app=fake role=label value_settable=false seltext_settable=false"; }
  std::optional<platform::PixelRect> monitor_rect() override { return monitor; }
  bool activate_app(std::int32_t pid, std::chrono::milliseconds) override {
    {
      std::lock_guard l(mu);
      activations.push_back(pid);
    }
    if (on_activate) on_activate();
    if (activates) front = pid;
    return front == pid;
  }
  std::string bundle_id_of(std::int64_t pid) override { return pid <= 0 ? "none" : "app" + std::to_string(pid); }
  void enable_ax(std::int32_t) override {}
  void open_privacy_pane(const std::string&) override {}
  bool request_ax_trust() override { return true; }
  std::unique_ptr<platform::Element> app_focused_element(std::int32_t) override {
    return app_element ? std::make_unique<FakeElement>(element_id) : nullptr;
  }
  bool selected_text_settable(const platform::Element&) override { return settable; }
  bool prefers_paste(const platform::Element&) override { return multi_line; }
  bool set_selected_text(const platform::Element&, const std::string& text) override {
    std::lock_guard l(mu);
    set_texts.push_back(text);
    if (!set_succeeds) return false;
    if (range_after_set) {
      range = range_after_set(*range, text);
    } else {
      range = platform::TextRange{range->location, static_cast<std::int64_t>(text.size())};
    }
    return true;
  }
  bool set_selected_range(const platform::Element&, platform::TextRange r) override {
    std::lock_guard l(mu);
    if (range_restorable) range = r;
    return range_restorable;
  }
  bool same_element(const platform::Element& a, const platform::Element& b) override {
    return static_cast<const FakeElement&>(a).id == static_cast<const FakeElement&>(b).id;
  }
};
