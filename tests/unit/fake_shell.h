#pragma once
// A recording stand-in for the window shell in unit tests: windows are names with a visible
// flag and the one that was last shown with the focus, events and tray changes are recorded,
// posted work runs at once. Pages listen to every event from the start unless a test sets
// `pages_load_late`: then a window's events wait until `page_loads` says its page listens, as
// the real shell holds them, and `wait_until_listening` waits for that (or `give_up_waiting`).
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "shell/shell.h"

struct FakeShell : shell::Shell {
  struct Event {
    std::string target;  // window label, or "*" for every window
    std::string event;
    nlohmann::json payload;  // keys sorted, as tests compare them
  };

  std::mutex mu;
  std::map<std::string, shell::WindowOptions> windows;
  std::set<std::string> visible;
  std::optional<std::string> focused;
  bool pages_load_late = false;
  std::map<std::string, std::set<std::string>> listening;  // by label
  std::vector<Event> held;  // events for pages that have not loaded
  int waiting = 0;          // callers waiting for a page now
  bool gave_up = false;     // the bound of every wait has passed
  bool caller_gone = false;  // the caller a test waits on has ended
  std::condition_variable page_changed;
  std::vector<Event> events;
  std::vector<shell::MenuItem> tray_items;
  std::function<void(const std::string&)> tray_handler;
  std::string tray_tooltip = "Tolvane";
  std::vector<bool> autostart_calls;
  std::optional<std::string> autostart_error;
  std::vector<shell::Monitor> screens{{{0, 0, 1280, 800}, {0, 0, 1280, 770}, 1}};
  bool composited = true;

  bool create_window(const shell::WindowOptions& o) override {
    std::lock_guard l(mu);
    windows[o.label] = o;
    if (o.visible) visible.insert(o.label);
    return true;
  }
  bool has_window(const std::string& label) override {
    std::lock_guard l(mu);
    return windows.count(label) > 0;
  }
  void show_window(const std::string& label, bool focus) override {
    std::lock_guard l(mu);
    if (windows.count(label) == 0) return;
    visible.insert(label);
    if (focus) focused = label;
  }
  void hide_window(const std::string& label) override {
    std::lock_guard l(mu);
    visible.erase(label);
    if (focused == label) focused.reset();
  }
  std::optional<bool> is_window_focused(const std::string& label) override {
    std::lock_guard l(mu);
    if (windows.count(label) == 0) return std::nullopt;
    return focused == label;
  }
  void close_window(const std::string& label) override {
    std::lock_guard l(mu);
    windows.erase(label);
    visible.erase(label);
  }
  void emit_to(const std::string& label, const std::string& event, const shell::Json& payload) override {
    std::lock_guard l(mu);
    (loaded(label) ? events : held).push_back({label, event, payload});
  }
  void emit_all(const std::string& event, const shell::Json& payload) override {
    std::lock_guard l(mu);
    (loaded("*") ? events : held).push_back({"*", event, payload});
  }
  bool wait_until_listening(const std::string& label, const std::string& event, std::chrono::milliseconds bound) override {
    std::unique_lock l(mu);
    auto listens = [&] { return !pages_load_late || listening[label].count(event) > 0; };
    if (listens() || bound <= std::chrono::milliseconds(0)) return listens();
    ++waiting;
    page_changed.notify_all();
    page_changed.wait(l, [&] { return listens() || gave_up; });
    --waiting;
    return listens();
  }
  // The page of `label` has run its scripts and listens to `events`: what was held for it goes out.
  void page_loads(const std::string& label, const std::set<std::string>& listened) {
    std::lock_guard l(mu);
    listening[label].insert(listened.begin(), listened.end());
    for (auto it = held.begin(); it != held.end();) {
      if (it->target == label || (it->target == "*" && loaded("*"))) {
        events.push_back(*it);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
    page_changed.notify_all();
  }
  void give_up_waiting() {
    std::lock_guard l(mu);
    gave_up = true;
    page_changed.notify_all();
  }
  // Returns once a caller waits for a page, or has ended (caller_ended) without waiting.
  void until_waiting() {
    std::unique_lock l(mu);
    page_changed.wait(l, [&] { return waiting > 0 || caller_gone; });
  }
  void caller_ended() {
    std::lock_guard l(mu);
    caller_gone = true;
    page_changed.notify_all();
  }
  bool is_visible(const std::string& label) {
    std::lock_guard l(mu);
    return visible.count(label) > 0;
  }
  bool can_show_transparency() override { return composited; }
  std::vector<shell::Monitor> monitors() override { return screens; }
  std::optional<shell::Monitor> monitor_at(double x, double y) override {
    for (const auto& m : screens)
      if (x >= m.frame.x && y >= m.frame.y && x < m.frame.x + m.frame.width && y < m.frame.y + m.frame.height) return m;
    return std::nullopt;
  }
  void set_tray_menu(const std::vector<shell::MenuItem>& items, std::function<void(const std::string&)> on_item) override {
    std::lock_guard l(mu);
    tray_items = items;
    tray_handler = std::move(on_item);
  }
  void set_tray_item_label(const std::string& id, const std::string& label) override {
    std::lock_guard l(mu);
    for (auto& item : tray_items)
      if (item.id == id) item.label = label;
  }
  void set_tray_tooltip(const std::string& text) override {
    std::lock_guard l(mu);
    tray_tooltip = text;
  }
  Result<> set_autostart(bool enabled) override {
    std::lock_guard l(mu);
    autostart_calls.push_back(enabled);
    if (autostart_error) return fail(*autostart_error);
    return {};
  }
  void post(std::function<void()> fn) override { fn(); }
  void quit() override {}

  // Whether the events for `label` ("*": every window) go out now; with `mu` held.
  bool loaded(const std::string& label) {
    if (!pages_load_late) return true;
    if (label != "*") return listening.count(label) > 0;
    for (const auto& [name, options] : windows)
      if (listening.count(name) == 0) return false;
    return true;
  }

  std::vector<Event> events_named(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
};
