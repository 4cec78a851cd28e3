#pragma once
// How the program keeps itself up to date: the background check loop, the tray's update entry
// (a check while nothing is pending, an install once a version is), the popover's install
// button, the labels and tooltip that announce a pending version, and the relaunch.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/command_result.h"
#include "app/update/updater.h"
#include "context/app_ctx.h"
#include "shell/shell.h"

struct SelfUpdateConfig {
  updater::Config updater;
  std::chrono::milliseconds first_check{30000};
  std::chrono::milliseconds check_period{900000};
  std::chrono::milliseconds install_limit{900000};
  std::filesystem::path executable;  // the installed program that an install replaces
  // Runs on the main thread after an install: hands over to the new program. Returns only when
  // that failed, with the reason.
  std::function<std::string()> relaunch;
};

struct UpdateCheck {
  enum class Kind { found, up_to_date, failed } kind = Kind::failed;
  std::string version;  // for found
};

// Starts update_check_loop on a thread of its own.
void start_update_loop(shell::Shell& shell, AppCtx& ctx);
void update_check_loop(shell::Shell& shell, AppCtx& ctx);

UpdateCheck updater_check(AppCtx& ctx);
void mark_update_available(shell::Shell& shell, AppCtx& ctx, const std::string& version);
void clear_update_available(shell::Shell& shell, AppCtx& ctx);
void check_update_from_tray(shell::Shell& shell, AppCtx& ctx);

// The install under its time limit; a second call while one runs only logs.
void install_update(shell::Shell& shell, AppCtx& ctx);
void run_update_install(shell::Shell& shell, AppCtx& ctx, updater::InstallGuard& guard);
void restart_after_install(shell::Shell& shell, AppCtx& ctx);

// The tray entry's labels and the tray icon's tooltip.
std::string install_update_label(const std::string& version);
inline constexpr const char* kCheckForUpdatesLabel = "Check for updates\u2026";
std::string update_tooltip(const std::optional<std::string>& version);
