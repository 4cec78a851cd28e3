#pragma once
// Settings sync: the one settings field that follows the account, `action_config`, compared
// with the account's copy on the backend (GET/PUT /v1/settings); the run then adopts the
// account's, pushes the device's, or does nothing. The namespace is not called plain `sync`
// because POSIX already declares a global function of that name.
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "context/app_ctx.h"
#include "context/settings.h"

namespace settings_sync {

inline constexpr std::chrono::seconds kRequestLimit{10};

enum class Decision { nothing, pull, push };

// {"action_config": ...}: the record's configuration when it is an object, else an empty one.
nlohmann::json synced_subset(const Settings& settings);

// Which way a run goes. `account` is the backend's answer when it was a JSON object.
Decision decide(bool dirty, const nlohmann::json& local, const std::optional<nlohmann::json>& account);

// One complete run, on the calling thread. Signed out, it sends nothing.
void reconcile(AppCtx& ctx, std::chrono::milliseconds limit = kRequestLimit);

// Starts a run in the background and returns at once (after start-up, a save, a sign-in).
void start(AppCtx& ctx);

// Waits until no run started by start() is still going; for tests and an orderly quit.
void wait_idle();

}  // namespace settings_sync
