#pragma once
// A recording stand-in for the window shell in unit tests: windows are names with a visible
// flag, events and tray changes are recorded, posted work runs at once.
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
  void show_window(const std::string& label, bool) override {
    std::lock_guard l(mu);
    visible.insert(label);
  }
  void hide_window(const std::string& label) override {
    std::lock_guard l(mu);
    visible.erase(label);
  }
  void close_window(const std::string& label) override {
    std::lock_guard l(mu);
    windows.erase(label);
    visible.erase(label);
  }
  void emit_to(const std::string& label, const std::string& event, const shell::Json& payload) override {
    std::lock_guard l(mu);
    events.push_back({label, event, payload});
  }
  void emit_all(const std::string& event, const shell::Json& payload) override {
    std::lock_guard l(mu);
    events.push_back({"*", event, payload});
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

  std::vector<Event> events_named(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
};
