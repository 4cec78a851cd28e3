/*
 * Starts GTK, hands setup a shell that has no windows, and then blocks in the GTK main loop until
 * the shell's quit ends it. If setup yields no context, the loop is never entered and the status
 * is 1.
 */
#include "app.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "setup.h"

namespace {

// Stands in for the window shell until the GTK shell is built: no windows, no tray.
struct NoWindowShell final : shell::Shell {
  bool create_window(const shell::WindowOptions&) override { return false; }
  bool has_window(const std::string&) override { return false; }
  void show_window(const std::string&, bool) override {}
  void hide_window(const std::string&) override {}
  void close_window(const std::string&) override {}
  void set_window_frame(const std::string&, const shell::Rect&) override {}
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  void emit_all(const std::string&, const nlohmann::json&) override {}
  std::vector<shell::Monitor> monitors() override { return {}; }
  std::optional<shell::Monitor> monitor_at(double, double) override { return std::nullopt; }
  void set_tray_menu(const std::vector<shell::MenuItem>&, std::function<void(const std::string&)>) override {}
  void set_tray_item_label(const std::string&, const std::string&) override {}
  std::optional<std::string> set_autostart(bool) override { return std::nullopt; }
  // Runs fn at once on the calling thread, so it has finished before post returns.
  void post(std::function<void()> fn) override { fn(); }
  // Ends the gtk_main call in run, so it needs that loop to be running.
  void quit() override { gtk_main_quit(); }
};

}  // namespace

int run(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Declared before outcome and so destroyed after it.
  NoWindowShell shell;
  auto outcome = setup(shell);
  if (!outcome.ctx) {
    std::fprintf(stderr, "error while running Tolvane: %s\n", outcome.error.c_str());
    return 1;
  }
  gtk_main();
  return 0;
}
