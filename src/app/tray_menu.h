#pragma once
// The tray icon's menu and what its entries open: the popover (by a trigger), the dashboard, the
// feedback and diagnostics windows and the popover's settings view.
#include <string>
#include <vector>

#include "context/app_ctx.h"
#include "shell/shell.h"

// The menu from top to bottom, with the testing entries when `tester` is set. Applies the
// pending update version to the update entry and records that entry in `ctx.update_item`.
std::vector<shell::MenuItem> build_tray_menu(AppCtx& ctx, bool tester);

// Replaces the tray's menu with `items`, its choices going to on_tray_menu_event.
void install_tray_menu(shell::Shell& shell, AppCtx& ctx, const std::vector<shell::MenuItem>& items);

// Runs on the shell's main thread: anything that blocks or re-enters the trigger goes to a thread.
void on_tray_menu_event(shell::Shell& shell, AppCtx& ctx, const std::string& id);

void open_feedback(shell::Shell& shell);
void open_diagnostics(shell::Shell& shell);
void open_settings(shell::Shell& shell, AppCtx& ctx);
