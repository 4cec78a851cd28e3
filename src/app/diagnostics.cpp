/*
 * Collects the facts that describe the running application and renders them as JSON for the page
 * or as plain text for the clipboard. Facts that must be asked of the system are gathered first
 * and passed in, while the rest is read from the context during rendering. Staleness compares the
 * recorded start time with the modification time of the installed executable, so it needs
 * mark_process_started to have run earlier.
 */
#include "app/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "context/app_ctx.h"
#include "build_config.h"
#include "selection/clipboard.h"
#include "app/command_bodies.h"
#include "platform/permissions.h"
#include "skerrow/engine/compiled.h"

namespace {

using Clock = std::chrono::system_clock;

// started_at is written before started_set turns true, so a thread that sees the flag also sees
// the complete time.
std::once_flag started_once;
std::atomic<bool> started_set{false};
Clock::time_point started_at;

// The installed executable's path. After an update has replaced the file, /proc names the
// running image "<path> (deleted)": the file now at <path> is the newer build.
std::optional<std::string> executable_path() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned count.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  // "/opt/app (deleted)" becomes "/opt/app", whose modification time is then that of the
  // replacement.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

std::optional<Clock::time_point> modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are added first, then cut to the clock's own tick.
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

}  // namespace

void mark_process_started(Clock::time_point when) {
  // Only the first call counts; later ones leave the recorded time as it is.
  std::call_once(started_once, [&] {
    started_at = when;
    started_set.store(true);
  });
}

std::optional<Clock::time_point> process_started() {
  if (!started_set.load()) return std::nullopt;
  return started_at;
}

bool modified_after_start(Clock::time_point started, Clock::time_point modified) {
  if (modified < started) return false;
  // Whole seconds, fraction dropped: a file 1.9 s newer counts as 1 and is not stale, one 2.0 s
  // newer counts as 2 and is.
  return std::chrono::duration_cast<std::chrono::seconds>(modified - started).count() > 1;
}

bool is_stale_process() {
  auto started = process_started();
  // Each unknown, be it start time, path or file time, answers "not stale", so the notice appears
  // only on evidence.
  if (!started) return false;
  auto path = executable_path();
  if (!path) return false;
  auto modified = modification_time(*path);
  return modified && modified_after_start(*started, *modified);
}

DiagnosticsFacts current_diagnostics_facts() {
  // The application's sandbox runs with the compiled tier's settings from the environment.
  return {platform::input_monitoring_granted(), is_stale_process(),
          engine::compiled::describe(engine::compiled::settings_from_environment())};
}

nlohmann::json diagnostics_json(const AppCtx& ctx, const DiagnosticsFacts& facts) {
  nlohmann::json out = nlohmann::json::object();  // a sorted map: keys come out in byte order
  out["backendUrl"] = ctx.backend_url;
  out["build"] = build::build_hash;
  out["buildEpoch"] = build::build_epoch;
  out["deviceId"] = ctx.device_id;
  out["hotkeyOk"] = ctx.tap_active->load();
  out["inputMonitoringOk"] = facts.input_monitoring;
  out["logs"] = ctx.logger.dump();
  out["os"] = build::os_word;
  out["popoverOpen"] = ctx.popover_open->load();
  out["staleProcess"] = facts.stale;
  out["version"] = build::version;
  return out;
}

std::string diagnostics_text(const AppCtx& ctx, const DiagnosticsFacts& facts) {
  auto yes_no = [](bool b) { return b ? "true" : "false"; };
  std::string text = std::string(build::product_name) + " " + build::version + " (" + build::os_word + ") build " +
                     build::build_hash + " @ " + std::to_string(build::build_epoch) + "\n";
  text += "backend: " + ctx.backend_url + "\n";
  text += "device: " + ctx.device_id + "\n";
  text += std::string("hotkey listener ok: ") + yes_no(ctx.tap_active->load()) + "\n";
  if (facts.stale) text += "NOTE: a newer build is installed — this process predates it\n";
  text += std::string("X11 input listener (XInput2) available: ") + yes_no(facts.input_monitoring) + "\n";
  // An empty description leaves no blank line in the report.
  if (!facts.sandbox_tier.empty()) text += facts.sandbox_tier + "\n";
  text += "--- logs ---\n";
  for (const auto& line : ctx.logger.dump()) text += line + "\n";
  return text;
}

std::string diagnostics_text(const AppCtx& ctx) { return diagnostics_text(ctx, current_diagnostics_facts()); }

// The facts are gathered anew for each call, so an update installed meanwhile shows up.
CommandResult cmd_get_diagnostics(AppCtx& ctx) { return answer(diagnostics_json(ctx, current_diagnostics_facts())); }

CommandResult cmd_copy_diagnostics(shell::Shell&, AppCtx& ctx) {
  clipboard_write_text(*ctx.os.clipboard, diagnostics_text(ctx));  // a failed write is silent, as every clipboard write
  ctx.logger.log_line("diagnostics copied to clipboard");
  return answer();
}
