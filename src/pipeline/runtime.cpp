/*
 * Drives one run from the page's input to its done event. orchestrate cuts the steps into client
 * and server segments and runs them in order, with RunState carrying the text from one to the
 * next. The run's generation is compared with the shared counter between segments and before each
 * client step, so an outdated run ends silently. After the last segment the ledger is written, and
 * only then is done sent.
 */
#include "pipeline/runtime.h"

#include "pipeline/receipts.h"
#include "pipeline/run_events.h"
#include "pipeline/server_segment.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "skerrow/arith.h"

namespace runtime {

namespace {

using ojson = nlohmann::ordered_json;

const char* venue_text(const RunState& state) {
  if (state.server_ran && state.client_ran) return "mixed";
  return state.server_ran ? "server" : "client";
}

// Feeds each step's output to the next through state.current, which is replaced here only after
// the runner has returned, because the call holds a reference to it. A superseded run returns
// success with the flag set, so the caller must look at the flag first.
RunResult<> run_client_segment(shell::Shell& shell, const RunEnv& env, const RunRequest& request,
                               const Segment& segment, RunState& state, bool& superseded) {
  const std::size_t last = request.steps.size() - 1;
  for (std::size_t i = segment.begin; i < segment.end; ++i) {
    if (!is_current(*env.run_generation, request.generation)) {
      superseded = true;
      return {};
    }
    emit_run_event(shell, request.run_id, {{"ev", "status"}, {"venue", "client"}});
    ClientStepCall call{request.steps[i],
                        i == last ? std::optional<std::string>(request.run_id) : std::nullopt,
                        i == 0,
                        request.input,
                        request.config,
                        state.current,
                        state,
                        env.logger};
    RunResult<std::string> output = env.run_client_step(call);
    if (!output) return fail(std::move(output).error());
    state.current = std::move(*output);
  }
  state.client_ran = true;
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the assignments must stay in sorted key order; the same
// holds for usage_record. A mixed run counts as "settled", since one server segment is enough.
ojson history_entry(const RunRequest& request, const RunState& state, const std::string& receipt_id,
                    std::uint64_t ts) {
  ojson entry = ojson::object();
  entry["action_id"] = request.action_id;
  entry["label"] = request.label;
  entry["lines"] = ojson::array();
  for (const auto& line : state.lines) entry["lines"].push_back(ojson(line));
  entry["receipt_id"] = receipt_id;
  entry["server_receipts"] = ojson(state.server_receipts);
  entry["settlement"] = state.server_ran ? "settled" : "measured";
  entry["total_pixie"] = state.total_pixie;
  entry["ts"] = ts;
  entry["venue"] = venue_text(state);
  return entry;
}

ojson usage_record(const RunEnv& env, const RunRequest& request, const RunState& state, const std::string& receipt_id,
                   std::uint64_t ts) {
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->now() - env.started);
  std::uint64_t granted = 0, spent = 0;
  ojson runtime_receipts = ojson::array();
  for (const auto& receipt : state.receipts) {
    granted = skerrow::arith::sat_add(granted, receipt.pixie_granted);
    spent = skerrow::arith::sat_add(spent, receipt.pixie_spent);
    runtime_receipts.push_back(ojson{{"receipt", receipt.to_json()}});
  }
  ojson record = ojson::object();
  record["action_id"] = request.action_id;
  record["created_unix"] = ts;
  record["evidence"] = ojson::array();
  record["input_chars"] = utf8_char_count(request.input);
  record["lines"] = ojson::array();
  record["pixie_granted"] = granted;
  record["pixie_spent"] = spent;
  record["rates"] = ojson::object();
  record["receipt_id"] = receipt_id;
  record["runtime"] = std::move(runtime_receipts);
  record["settlement"] = "measured";
  record["total_credits"] = 0;
  record["v"] = 2;
  // Whole milliseconds, rounded down: 1999.9 ms is stored as 1999. A negative span becomes 0
  // rather than wrapping to a huge unsigned number.
  record["wall_ms"] = static_cast<std::uint64_t>(wall.count() > 0 ? wall.count() : 0);
  return record;
}

void orchestrate(shell::Shell& shell, const RunEnv& env, const RunRequest& request) {
  RunState state;
  state.current = request.input;
  auto current = [&] { return is_current(*env.run_generation, request.generation); };

  auto segments = cut_segments(step_venues(request.steps));
  for (std::size_t s = 0; s < segments.size(); ++s) {
    if (!current()) return;
    const Segment& segment = segments[s];
    bool final_segment = s + 1 == segments.size();
    bool superseded = false;
    RunResult<> ran = segment.venue == Venue::Client
                          ? run_client_segment(shell, env, request, segment, state, superseded)
                          : run_server_segment(shell, env, request, state, final_segment);
    if (superseded) return;
    if (!ran) {
      // A superseded server segment comes back as an ordinary failure, so the generation is
      // checked again before anything is sent to the page.
      if (!current()) return;
      nlohmann::json payload = fail_payload(ran.error());
      payload["ev"] = "fail";
      emit_run_event(shell, request.run_id, std::move(payload));
      return;
    }
  }
  // Catches a cancel during the last segment, before the ledger is touched.
  if (!current()) return;

  std::string receipt_id = uuid_v4();
  std::uint64_t ts = unix_seconds();
  std::optional<ojson> record;
  // Only a run without server segments gets a usage record; a mixed run leaves just its history
  // entry. Both share receipt_id and ts.
  if (!state.server_ran) record = usage_record(env, request, state, receipt_id, ts);
  // A ledger that cannot be written is logged by ledger_append; the run's answer stands either way.
  (void)ledger_append(env.ledger, history_entry(request, state, receipt_id, ts), std::move(record), &env.logger);
  env.logger.log_line("pipeline: " + request.action_id + " done (" + venue_text(state) + ", " +
                      std::to_string(state.total_pixie) + " pixie measured)");

  // Audio, when present, is sent instead of text. The text is made valid UTF-8 first, because the
  // JSON library throws when it serializes invalid bytes and emit_run_event would then drop the
  // done event.
  nlohmann::json done = {{"ev", "done"}, {"receiptId", receipt_id}};
  if (state.audio)
    done["audio"] = {{"b64", state.audio->b64}, {"mime", state.audio->mime}};
  else
    done["text"] = utf8_lossy(state.current);
  emit_run_event(shell, request.run_id, std::move(done));
}

}  // namespace runtime
