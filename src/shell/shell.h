#pragma once
// The window shell: windows hosting the embedded pages, the page bridge (commands and events),
// the tray icon with its menu, and start at login. This is the application handle that commands
// and threads receive; the GTK/WebKit implementation lives in gtk_shell.*, tests use a fake.
//
// Every member may be called from any thread: window work is marshalled to the GTK main thread.
// Members that return a value wait for the main thread, so never call them while holding a lock
// that the main thread may need.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace shell {

// The JSON of what goes to the pages (replies and events): objects keep their keys in the order
// they were built, so records with declared fields reach the page in that order.
using Json = nlohmann::ordered_json;

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path of an embedded page
  std::string title = "Tolvane";
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> x;  // outer position, logical pixels; centred when absent
  std::optional<int> y;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool skip_taskbar = false;
  bool ignore_pointer = false;  // clicks pass through the window (overlays)
  std::string init_script;      // runs in the page before its own scripts (e.g. injected state)
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Monitor {
  Rect frame;      // physical pixels
  Rect work_area;  // physical pixels
  double scale = 1;
};

// Answers one page invocation exactly once; a copy may be moved to any thread.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const Json& value)>;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  void resolve(const Json& value) const { sink_(true, value); }
  void reject(const std::string& error) const { sink_(false, Json(error)); }

 private:
  Sink sink_;
};

struct Invocation {
  std::string window;  // label of the calling window
  std::string command;
  nlohmann::json args;  // the argument object the page passed
};

// Returns false when it does not know the command; the shell then rejects the call with
// "Command {} not found".
using InvokeHandler = std::function<bool(const Invocation&, const Reply&)>;

struct MenuItem {
  std::string id;  // reported to the menu handler; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool quit = false;  // the shell's own Quit entry: ends the program, never reported to the handler
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows, by label.
  virtual bool create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) = 0;
  // Returns once the window is shown (and, with `focus`, asked for the focus).
  virtual void show_window(const std::string& label, bool focus) = 0;
  virtual void hide_window(const std::string& label) = 0;
  virtual void close_window(const std::string& label) = 0;
  // Whether the window has the keyboard focus; nothing when there is no such window.
  virtual std::optional<bool> is_window_focused(const std::string&) { return std::nullopt; }
  // The window's outer frame in physical pixels; nothing when it cannot be read.
  virtual std::optional<Rect> window_outer_frame(const std::string&) { return std::nullopt; }
  // Whether a transparent window shows what lies under it: false on a screen without a
  // compositing manager, where such a window is opaque.
  virtual bool can_show_transparency() { return true; }

  // Events: a JSON payload to the listeners of `event` in one window, or in every window. A page
  // whose scripts have not all run yet gets its events when they have, in the order they came.
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual void emit_all(const std::string& event, const Json& payload) = 0;
  // Waits up to `bound` until the page of window `label` has run its scripts and listens to
  // `event`; whether it does. A page loads after the program has started and can be slow to:
  // a window shown before then holds the focus with nothing drawn in it. Not on the main thread,
  // which is the one that hears the page (there it answers at once).
  virtual bool wait_until_listening(const std::string& label, const std::string& event,
                                    std::chrono::milliseconds bound) = 0;

  // Monitors, in physical pixels.
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> monitor_at(double x, double y) = 0;

  // The tray icon: replaces the whole menu; the handler gets the id of the chosen item.
  virtual void set_tray_menu(const std::vector<MenuItem>& items, std::function<void(const std::string& id)> on_item) = 0;
  virtual void set_tray_item_label(const std::string& id, const std::string& label) = 0;
  // The text a tray host shows for the icon.
  virtual void set_tray_tooltip(const std::string&) {}

  // Start at login.
  virtual Result<> set_autostart(bool enabled) = 0;

  // Runs fn on the main thread, soon; returns at once.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the event loop.
  virtual void quit() = 0;
};

}  // namespace shell
