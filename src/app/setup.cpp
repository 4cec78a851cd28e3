#include "app/setup.h"

#include "app/autostart_setting.h"
#include "common/detached_thread.h"
#include "selection/ax_warmup.h"
#include "build_config.h"
#include "app/device_id.h"
#include "app/diagnostics.h"
#include "app/fault_report.h"
#include "selection/hotkey.h"
#include "common/paths.h"
#include "common/stored_file.h"
#include "credentials/sealed.h"
#include "platform/gtk_clipboard.h"
#include "platform/keychain.h"
#include "platform/linux_desktop.h"
#include "platform/main_thread.h"
#include "platform/opener.h"
#include "platform/permissions.h"
#include "credentials/sync.h"
#include "credentials/token.h"
#include "pipeline/client_step.h"
#include "app/self_update.h"
#include "app/tray_menu.h"

namespace {

std::filesystem::path resolve_data_dir() {
  if (auto dir = app_data_dir()) return *dir;
  std::error_code ignored;
  return std::filesystem::temp_directory_path(ignored);
}

// The program's own folders hold the user's settings, receipts and credentials: only the user may
// read them, also when an earlier version or WebKit made them first. The temporary-folder fallback
// is shared with everyone and left as it is.
void make_own_folders_private() {
  auto data = app_data_dir();
  if (data) (void)make_folder_private(*data);
  // The credentials' folder is made when the first sealed file is written.
  std::error_code ec;
  if (auto support = support_dir(); support && support != data && std::filesystem::is_directory(*support, ec))
    (void)make_folder_private(*support);
}

// On this desktop both questions are answered without asking the user: there is no prompt to
// show and no settings page that grants either permission, so a missing one is only logged.
void check_permissions(const Logger& log) {
  bool trusted = platform::accessibility_trusted();
  log.log_line(std::string("AT-SPI accessibility bus answers: ") + (trusted ? "true" : "false"));
  if (!trusted) return;
  log.log_line(platform::input_monitoring_granted() ? "X11 input listener: XInput2 available"
                                                    : "X11 input listener: XInput2 not available");
}

// Temporary files of writes that a kill interrupted; no write of this process has started yet.
// Module downloads are written in their own folder.
void remove_leftover_writes(const Logger& log, const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> folders{data_dir, runtime::artifacts_dir()};
  if (auto support = token::app_support_dir(); support && *support != data_dir) folders.push_back(*support);
  for (const auto& folder : folders) {
    if (auto removed = remove_leftover_temp_files(folder))
      log.log_line("start-up: removed " + std::to_string(removed) + " unfinished temporary files in " + folder.string());
  }
}

}  // namespace

Result<std::unique_ptr<AppCtx>> setup(shell::Shell& shell, const SetupOptions& options) {
  make_own_folders_private();
  auto data_dir = resolve_data_dir();

  std::string device_id = load_or_create_device_id(data_dir);
  auto settings_path = data_dir / "settings.json";
  SettingsLoad loaded = read_settings_file(settings_path);

  if (auto log_dir = app_log_dir()) init_log_file(*log_dir);
  Logger logger;
  mark_process_started();

  logger.log_line(std::string("starting Tolvane ") + build::version + " on " + build::os_word + " (build " +
                  build::build_hash + " @ " + std::to_string(build::build_epoch) + ")");
  logger.log_line(std::string("backend ") + build::backend_url);
  report_ignored_settings(logger, settings_path, loaded);
  token::report_drops_to(logger);
  remove_leftover_writes(logger, data_dir);

  auto ctx = std::make_unique<AppCtx>();
  ctx->backend_url = build::backend_url;
  ctx->device_id = std::move(device_id);
  ctx->api_key = build::api_key;
  ctx->settings_path = settings_path;
  ctx->os.open_url = [](const std::string& url) { return platform::open_url(url); };
  ctx->os.desktop = platform::linux_desktop();
  ctx->os.keychain = platform::make_secret_service_keychain();
  ctx->logger = logger;
  ctx->settings.set(loaded.settings);
  ctx->self_update.set(options.self_update);

  if (options.start_background_work) {
    // Warms the token cache so that the first reader does not wait for the disk or the keychain.
    auto warm = [os = ctx->os, cache = ctx->token_cache] { token::prefetch(*cache, os); };
    if (!try_spawn_detached(std::move(warm))) return fail("failed to spawn thread");
  }
  if (options.start_background_work) settings_sync::start(*ctx);
  apply_autostart(shell, loaded.settings.autostart, logger);
  check_permissions(logger);
  if (options.start_background_work) ctx->os.clipboard = platform::install_gtk_clipboard();
  // The first menu is installed with the tray icon (id "main", tooltip "Tolvane"), without the
  // testing entries: the page turns those on once it learns the account's tester status.
  install_tray_menu(shell, *ctx, build_tray_menu(*ctx, false));
  if (options.start_background_work) {
    // The warm-up and the captures use libatspi, which shares its connection with GTK's own
    // accessibility: the main loop is held still while they do, but GTK work of start-up that
    // runs outside the main loop cannot be. So they start from the running main loop. The
    // context lives until the program ends.
    platform::post_to_main([&shell, app = ctx.get()] {
      platform::imp::spawn_ax_enabler(app->os, app->logger);
      hotkey::spawn(shell, *app, [origin = app->backend_url, logger = app->logger](bool recovered) {
        fault_report::report_hotkey_watchdog(origin, logger, recovered);
      });
    });
  }
  if (options.start_background_work) start_update_loop(shell, *ctx);
  return ctx;
}
