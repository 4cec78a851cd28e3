#include "credentials/sync.h"

#include <condition_variable>
#include <mutex>

#include "common/blocking_pool.h"
#include "common/http_request.h"
#include "credentials/token.h"

namespace settings_sync {

namespace {

struct Reply {
  long status = 0;
  std::string body;
};

// One settings request on its own client with one limit for the whole exchange. It carries the
// Authorization header alone (plus the body's type for a PUT). Nothing on any failure.
std::optional<Reply> settings_request(const std::string& url, const std::string& token, const std::string* put_body,
                                      std::chrono::milliseconds limit) {
  http::Request request;
  request.method = put_body ? "PUT" : "GET";
  request.url = url;
  request.headers = {"Authorization: Bearer " + token};
  if (put_body) {
    request.headers.push_back("Content-Type: application/json");
    request.body = *put_body;
  }
  request.time_limit = limit;
  Reply reply;
  auto outcome = http::perform(request, [&](long, std::string_view piece) {
    reply.body.append(piece);
    return true;
  });
  if (!outcome.sent) return std::nullopt;
  reply.status = outcome.status;
  return reply;
}

bool success(const std::optional<Reply>& reply) { return reply && reply->status >= 200 && reply->status <= 299; }

bool non_empty_object(const nlohmann::json& value) { return value.is_object() && !value.empty(); }

std::optional<nlohmann::json> fetch_account(const std::string& url, const std::string& token,
                                            std::chrono::milliseconds limit) {
  auto reply = settings_request(url, token, nullptr, limit);
  if (!success(reply)) return std::nullopt;
  auto account = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (!account.is_object()) return std::nullopt;
  return account;
}

void adopt(AppCtx& ctx, const nlohmann::json& account) {
  std::optional<Result<>> saved;
  ctx.settings.with([&](Settings& s) {
    // A save since the run read the flag wins over the account's copy; its own run pushes.
    if (s.settings_dirty) return;
    Settings next = s;
    next.action_config = account.at("action_config");
    // Adopted only once on disk, so the next start does not go back to the old configuration.
    saved = persist_settings(ctx.settings_path, next, &ctx.logger);
    if (*saved) s = std::move(next);
  });
  if (!saved) return;
  if (*saved)
    ctx.logger.log_line("settings sync: adopted account settings");
  else
    ctx.logger.log_line("settings sync: account settings not adopted, they could not be saved (" + saved->error() + ")");
}

void push(AppCtx& ctx, const std::string& url, const std::string& token, const nlohmann::json& subset, bool dirty,
          std::chrono::milliseconds limit) {
  const std::string body = subset.dump();
  if (!success(settings_request(url, token, &body, limit))) {
    if (dirty) ctx.logger.log_line("settings sync: push failed — will retry on next save/startup");
    return;
  }
  std::optional<Result<>> saved;
  ctx.settings.with([&](Settings& s) {
    // Only what was pushed is confirmed: a configuration changed meanwhile stays dirty.
    if (synced_subset(s) != subset) return;
    Settings next = s;
    next.settings_dirty = false;
    // The flag is cleared only once on disk as well; otherwise the record keeps what the file says
    // and the next start pushes again, which the account takes as the same configuration.
    saved = persist_settings(ctx.settings_path, next, &ctx.logger);
    if (*saved) s = std::move(next);
  });
  if (saved && !*saved)
    ctx.logger.log_line("settings sync: pushed to account, but settings.json could not record it (" + saved->error() +
                        "); the next start pushes again");
  else
    ctx.logger.log_line("settings sync: pushed to account");
}

struct Running {
  std::mutex mu;
  std::condition_variable idle;
  int count = 0;
};
Running& running() {
  static Running r;
  return r;
}

}  // namespace

nlohmann::json synced_subset(const Settings& settings) {
  return {{"action_config", settings.action_config.is_object() ? settings.action_config : nlohmann::json::object()}};
}

Decision decide(bool dirty, const nlohmann::json& local, const std::optional<nlohmann::json>& account) {
  if (dirty) return Decision::push;
  if (!account) return Decision::nothing;
  auto config = account->find("action_config");
  bool account_has_config = config != account->end() && non_empty_object(*config);
  if (account_has_config) return *account != local ? Decision::pull : Decision::nothing;
  auto local_config = local.find("action_config");
  return local_config != local.end() && non_empty_object(*local_config) ? Decision::push : Decision::nothing;
}

void reconcile(AppCtx& ctx, std::chrono::milliseconds limit) {
  std::optional<std::string> token;
  try {
    token = token::load(*ctx.token_cache, ctx.os);
  } catch (...) {
    return;
  }
  if (!token) return;

  auto [dirty, local] = ctx.settings.with([](const Settings& s) { return std::make_pair(s.settings_dirty, synced_subset(s)); });
  const std::string url = ctx.backend_url + "/v1/settings";

  std::optional<nlohmann::json> account;
  if (!dirty) account = fetch_account(url, *token, limit);
  switch (decide(dirty, local, account)) {
    case Decision::pull: adopt(ctx, *account); break;
    case Decision::push: push(ctx, url, *token, local, dirty, limit); break;
    case Decision::nothing: break;
  }
}

void start(AppCtx& ctx) {
  auto& r = running();
  {
    std::lock_guard lock(r.mu);
    ++r.count;
  }
  auto finished = [&r] {
    std::lock_guard lock(r.mu);
    if (--r.count == 0) r.idle.notify_all();
  };
  try {
    spawn_blocking([&ctx, finished] {
      try {
        reconcile(ctx);
      } catch (...) {
        // A run that fails in an unexpected way ends quietly, like any other failed run.
      }
      finished();
    });
  } catch (const std::system_error&) {
    finished();
  }
}

void wait_idle() {
  auto& r = running();
  std::unique_lock lock(r.mu);
  r.idle.wait(lock, [&] { return r.count == 0; });
}

}  // namespace settings_sync
