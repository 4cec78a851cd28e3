// The page commands of the pipeline runner and the receipts ledger.
#include <exception>

#include "pipeline/agents.h"
#include "pipeline/client_step.h"
#include "app/command_bodies.h"
#include "pipeline/receipts.h"
#include "pipeline/runtime.h"
#include "credentials/token.h"
#include "common/utf8.h"

namespace {

// What a run takes once at its start, in this order.
runtime::RunEnv run_env(shell::Shell& shell, AppCtx& ctx) {
  runtime::RunEnv env;
  env.backend_url = ctx.backend_url;
  env.device_id = ctx.device_id;
  env.api_key = ctx.api_key;
  // Read once here: a change of this setting during the run does not alter env.
  env.prefer_local = ctx.settings.with([](const Settings& s) { return s.prefer_local; });
  // Hands over the pointer to the counter, not its present number, so the run can see it change.
  env.run_generation = ctx.run_generation;
  env.logger = ctx.logger;
  env.token = token::load(*ctx.token_cache, ctx.os);
  env.agents = agents::installed();
  env.ledger = runtime::receipts_path();
  runtime::ClientApp app{shell, ctx.backend_url, ctx.api_key, runtime::artifacts_dir(), ctx.os, ctx.token_cache};
  // app is captured by value because the local ends when run_env returns, while the callback is
  // called later, during the run.
  env.run_client_step = [app](runtime::ClientStepCall& call) { return runtime::run_wasm_step(app, call); };
  env.clock = ctx.os.clock;
  env.started = env.clock->now();
  return env;
}

}  // namespace

CommandResult cmd_run_pipeline(shell::Shell& shell, AppCtx& ctx, const std::string& run_id,
                               const std::string& action_id, const std::optional<std::string>& label,
                               const std::optional<std::string>& def_hash, const nlohmann::json& steps,
                               const std::string& input, const std::optional<nlohmann::json>& config) {
  // The steps are checked before begin_run is called, so a malformed or empty pipeline is refused
  // without touching the run generation.
  auto read = runtime::read_steps(steps);
  if (!read) return fail("bad steps: " + read.error());
  if (read->empty()) return fail("empty pipeline");

  runtime::RunRequest request;
  request.generation = runtime::begin_run(*ctx.run_generation);
  ctx.logger.log_line("pipeline: start " + action_id + " (" + std::to_string(read->size()) + " steps, input " +
                      std::to_string(utf8_char_count(input)) + " chars)");
  request.run_id = run_id;
  request.action_id = action_id;
  // A missing label falls back to the action id; a label that is present but empty is kept.
  request.label = label.value_or(action_id);
  request.def_hash = def_hash;
  // Moves the steps out of read, so this must stay below the log line that takes their count.
  request.steps = std::move(read).value();
  request.input = input;
  // An absent config and a JSON null both become an empty object; other values are passed on as
  // they are.
  request.config = config && !config->is_null() ? *config : nlohmann::json::object();

  // Async bodies already run on a worker thread, so the run blocks here until it has ended.
  try {
    // run_env is evaluated inside the try, so an exception thrown while the environment is
    // gathered also becomes a failed command.
    runtime::orchestrate(shell, run_env(shell, ctx), request);
  } catch (const std::exception& e) {
    return fail(std::string("the pipeline task failed: ") + e.what());
  }
  return answer();
}

CommandResult cmd_receipts_list(AppCtx&) {
  return answer(nlohmann::json(runtime::receipts_history(runtime::receipts_path())));
}

CommandResult cmd_receipt_ingest(AppCtx& ctx, const std::string& action_id, const std::string& label,
                                 const nlohmann::json& receipt) {
  auto appended = runtime::ledger_append(runtime::receipts_path(), runtime::ingested_entry(receipt, action_id, label),
                                        std::nullopt, &ctx.logger);
  if (!appended) return fail("the receipt was not recorded: " + appended.error());
  return answer();
}

CommandResult cmd_receipts_flush(AppCtx& ctx) {
  runtime::UsageUpload upload{ctx.backend_url, ctx.api_key, ctx.device_id, {}, runtime::receipts_path()};
  // The ledger is looked at first: with no pending records the command answers 0 and the token is
  // not loaded.
  auto records = runtime::pending_records(upload.ledger);
  if (records.empty()) return answer(0);
  upload.token = token::load(*ctx.token_cache, ctx.os);
  try {
    auto sent = runtime::flush_usage_events(upload, ctx.logger, records);
    // An empty result is answered as 0, the same number as when nothing was pending.
    return answer(sent ? *sent : 0);
  } catch (const std::exception& e) {
    return fail(std::string("the flush task failed: ") + e.what());
  }
}
