#include "app/tray_menu.h"

#include <utility>

#include "build_config.h"
#include "app/command_bodies.h"
#include "app/self_update.h"
#include "common/detached_thread.h"
#include "selection/hotkey.h"
#include "selection/trigger.h"

namespace {

constexpr const char* kUpdateId = "update";

shell::MenuItem entry(std::string id, std::string label, bool enabled = true) {
  shell::MenuItem item;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  return item;
}

shell::MenuItem separator() {
  shell::MenuItem item;
  item.separator = true;
  return item;
}

shell::MenuItem quit_entry() {
  shell::MenuItem item;
  item.label = "Quit Tolvane";
  item.quit = true;
  return item;
}

// At most one window per label: an open one is brought forward instead of built again. Building
// waits for the main thread, where the menu handler runs, so it happens on a thread of its own.
void open_aux_window(shell::Shell& shell, shell::WindowOptions options) {
  if (shell.has_window(options.label)) {
    shell.show_window(options.label, true);
    return;
  }
  // Built visible and focused: the shell presents it as it maps, nothing to do on failure.
  options.visible = true;
  options.focus = true;
  spawn_detached([&shell, options = std::move(options)] { shell.create_window(options); });
}

}  // namespace

std::vector<shell::MenuItem> build_tray_menu(AppCtx& ctx, bool tester) {
  std::vector<shell::MenuItem> items;
  items.push_back(entry("version", std::string("Tolvane v") + build::version, false));
  items.push_back(entry("trigger", "Open"));
  items.push_back(entry("actions", "Manage actions\u2026"));
  items.push_back(entry("feedback", "Send feedback\u2026"));
  items.push_back(entry("settings", "Settings\u2026"));
  if (tester) items.push_back(entry("diag", "Open diagnostics\u2026"));
  items.push_back(entry(kUpdateId, kCheckForUpdatesLabel));
  items.push_back(separator());
  if (tester) items.push_back(entry("killhook", "Kill hotkey hook (test recovery)"));
  items.push_back(quit_entry());

  // Copied out first: pending_update is released before update_item is taken.
  if (auto pending = ctx.pending_update.get()) {
    for (auto& item : items)
      if (item.id == kUpdateId) item.label = install_update_label(*pending);
  }
  ctx.update_item.set(std::string(kUpdateId));
  return items;
}

void install_tray_menu(shell::Shell& shell, AppCtx& ctx, const std::vector<shell::MenuItem>& items) {
  shell.set_tray_menu(items, [&shell, &ctx](const std::string& id) { on_tray_menu_event(shell, ctx, id); });
}

void open_feedback(shell::Shell& shell) {
  shell::WindowOptions options;
  options.label = "feedback";
  options.page = "feedback.html";
  options.title = "Tolvane \u2014 send feedback";
  options.width = 460;
  options.height = 430;
  options.resizable = false;  // no position: the shell centres it
  open_aux_window(shell, std::move(options));
}

void open_diagnostics(shell::Shell& shell) {
  shell::WindowOptions options;
  options.label = "diagnostics";
  options.page = "diag.html";
  options.title = "Tolvane diagnostics";
  options.width = 580;
  options.height = 460;
  open_aux_window(shell, std::move(options));
}

void open_settings(shell::Shell& shell, AppCtx& ctx) {
  // The page notes the event even while hidden and lands on settings at the end of its next open.
  shell.emit_to("popover", "tolvane-show-settings", nullptr);
  if (ctx.popover_open->load()) return;
  spawn_detached([&shell, &ctx] { run_trigger(shell, ctx); });
}

void on_tray_menu_event(shell::Shell& shell, AppCtx& ctx, const std::string& id) {
  if (id == "trigger") {
    // The trigger blocks for up to a second and shows the popover: never on the main thread.
    spawn_detached([&shell, &ctx] { run_trigger(shell, ctx); });
  } else if (id == "actions") {
    // The opener's verdict takes up to a few seconds: never on the main thread.
    spawn_detached([&ctx] {
      auto opened = cmd_open_dashboard(ctx, std::string("installed"));
      if (!opened) ctx.logger.log_line("tray: open dashboard failed (" + opened.error() + ")");
    });
  } else if (id == "feedback") {
    open_feedback(shell);
  } else if (id == "settings") {
    open_settings(shell, ctx);
  } else if (id == "diag") {
    open_diagnostics(shell);
  } else if (id == kUpdateId) {
    // Both reach the network and the install waits up to its time limit: never on the main thread.
    if (ctx.pending_update.get())
      spawn_detached([&shell, &ctx] { install_update(shell, ctx); });
    else
      spawn_detached([&shell, &ctx] { check_update_from_tray(shell, ctx); });
  } else if (id == "killhook") {
    // The watchdog notices the dead listener and restarts it: that recovery is what testers watch.
    hotkey::kill_hook_debug(ctx.logger);
  }
}

CommandResult cmd_set_tester_mode(shell::Shell& shell, AppCtx& ctx, bool is_tester) {
  if (ctx.tester_mode->exchange(is_tester) == is_tester) return answer();
  ctx.logger.log_line(std::string("tray: testing entries ") + (is_tester ? "shown" : "hidden"));
  install_tray_menu(shell, ctx, build_tray_menu(ctx, is_tester));
  return answer();
}
