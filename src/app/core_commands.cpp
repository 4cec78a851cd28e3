// The bodies of the commands that belong to the command surface itself.
#include <utility>

#include "build_config.h"
#include "app/command_bodies.h"
#include "app/commands.h"
#include "common/detached_thread.h"
#include "credentials/token.h"
#include "selection/trigger.h"

namespace {

CommandResult open_in_browser(const AppCtx& ctx, const std::string& url) {
  if (!ctx.os.open_url) return fail("no URL opener");
  if (auto opened = ctx.os.open_url(url); !opened) return fail(std::move(opened).error());
  return answer();
}

bool is_section_name(const std::string& section) {
  if (section.empty()) return false;
  // Spelled out rather than isalnum, which follows the process locale that GTK sets.
  for (char ch : section) {
    bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::string dashboard_url(const std::optional<std::string>& section) {
  std::string url = std::string(build::site_url) + "/dashboard";
  if (section && is_section_name(*section)) url += "#" + *section;
  return url;
}

CommandResult cmd_log(AppCtx& ctx, const std::string& message) {
  ctx.logger.log_line("ui: " + message);
  return answer();
}

CommandResult cmd_sign_out(AppCtx& ctx) {
  auto removed = token::clear(*ctx.token_cache);
  if (removed)
    ctx.logger.log_line("signed out (token cleared from the sealed file)");
  else if (token::session_would_load())
    ctx.logger.log_line("signed out for this session, but the sealed file could not be removed (" + removed.error() +
                        "); the next start will be signed in again");
  else
    // What stays (nothing, a damaged file, another machine's) opens to no token at the next start.
    ctx.logger.log_line("signed out; the sealed file could not be removed (" + removed.error() +
                        "), but it holds no token that the next start would load");
  return answer();
}

// Only whether a token is present: the token itself stays on this side.
CommandResult cmd_auth_status(AppCtx& ctx) { return answer(token::load(*ctx.token_cache, ctx.os).has_value()); }

CommandResult cmd_pipeline_cancel(AppCtx& ctx) {
  ctx.run_generation->fetch_add(1);
  return answer();
}

// The manual trigger waits for the copy on a thread of its own, so the command answers at once.
CommandResult cmd_trigger_test(shell::Shell& shell, AppCtx& ctx) {
  ctx.logger.log_line("manual trigger (tray/diag)");
  spawn_detached([&shell, &ctx] { run_trigger(shell, ctx); });
  return answer();
}

CommandResult cmd_open_external(AppCtx& ctx, const std::string& url) {
  // Exact, case-sensitive prefixes: anything else (file:, mailto:, "HTTPS://") stays unopened.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return fail("only http(s) URLs");
  return open_in_browser(ctx, url);
}

CommandResult cmd_open_dashboard(AppCtx& ctx, const std::optional<std::string>& section) {
  return open_in_browser(ctx, dashboard_url(section));
}

CommandResult cmd_action_fetch_info(AppCtx& ctx) {
  nlohmann::json info = nlohmann::json::object();  // sorted: apiKey, apiToken, backendUrl
  info["apiKey"] = ctx.api_key;
  info["apiToken"] = token::load(*ctx.token_cache, ctx.os).value_or("");  // never null
  info["backendUrl"] = ctx.backend_url;
  return answer(std::move(info));
}
