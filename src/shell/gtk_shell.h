#pragma once
// The window shell on GTK 3 and WebKitGTK: windows by label hosting the embedded pages (served
// from memory on the page scheme, with the content security policy), the page bridge, the tray
// and start at login. Built on the main thread; every member may then be called from any thread.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/log.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "shell/tray.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace shell {

class GtkShell final : public Shell {
 public:
  // Needs gtk_init and mark_main_thread first.
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Receives every page command that is not the bridge's own; main thread.
  void set_invoke_handler(InvokeHandler handler);
  // Where the shell's own log lines go (a logger of its own until the program's log exists).
  void set_logger(const Logger& logger);
  // Runs the event loop until quit().
  void run();

  bool create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) override;
  void show_window(const std::string& label, bool focus) override;
  void hide_window(const std::string& label) override;
  void close_window(const std::string& label) override;
  std::optional<bool> is_window_focused(const std::string& label) override;
  std::optional<Rect> window_outer_frame(const std::string& label) override;
  bool can_show_transparency() override;

  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  void emit_all(const std::string& event, const Json& payload) override;
  bool wait_until_listening(const std::string& label, const std::string& event,
                            std::chrono::milliseconds bound) override;

  std::vector<Monitor> monitors() override;
  std::optional<Monitor> monitor_at(double x, double y) override;

  void set_tray_menu(const std::vector<MenuItem>& items, std::function<void(const std::string& id)> on_item) override;
  void set_tray_item_label(const std::string& id, const std::string& label) override;
  void set_tray_tooltip(const std::string& text) override;

  Result<> set_autostart(bool enabled) override;

  void post(std::function<void()> fn) override;
  void quit() override;

  struct Window;  // one window with its web view; main thread only
  // From the window's signal handlers, on the main thread.
  void deliver(Window& window, const Invocation& call, const Reply& reply);
  void forget(Window* window);
  // The window's page starts anew (a load began, or its web process ended): until its scripts
  // have run again it listens to nothing and its events wait.
  void page_gone(Window& window);
  // Its web process ended (`why`): said in the log, as the window then shows nothing.
  void page_ended(Window& window, const std::string& why);
  // The screen started or stopped being composited: every see-through window suits it anew.
  void repaint_grounds();

 private:
  static void serve(WebKitURISchemeRequest* request, void* self);
  void serve_request(WebKitURISchemeRequest* request);
  void window_command(Window& window, const Invocation& call, const Reply& reply);
  void dispatch(const Invocation& call, const Reply& reply);
  void evaluate_in(Window& window, const std::string& script);
  void page_listens(Window& window, const nlohmann::json& events);
  void log(const std::string& line);
  Window* find(const std::string& label);

  ShellConfig config_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  InvokeHandler invoke_handler_;
  std::unique_ptr<Tray> tray_;
  Logger logger_;
  // What each window's page listens to, by label: written on the main thread, waited on by others.
  std::mutex listening_mu_;
  std::condition_variable listening_changed_;
  std::map<std::string, std::set<std::string>> listening_;
};

}  // namespace shell
