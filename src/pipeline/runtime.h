#pragma once
// One pipeline run from its first segment to its done event: runtime::orchestrate.
#include "pipeline/run_state.h"
#include "shell/shell.h"

namespace runtime {

// Runs the pipeline: segments in order, the final segment's text streamed to the popover, the
// first failure sent as a fail event, success written to the ledger and sent as done. A run
// that a newer run or a cancel superseded stops at its next check without a further word.
void orchestrate(shell::Shell& shell, const RunEnv& env, const RunRequest& request);

// The history entry and usage record of a completed run (keys in ascending byte order).
nlohmann::ordered_json history_entry(const RunRequest& request, const RunState& state, const std::string& receipt_id,
                                     std::uint64_t ts);
nlohmann::ordered_json usage_record(const RunEnv& env, const RunRequest& request, const RunState& state,
                                    const std::string& receipt_id, std::uint64_t ts);

}  // namespace runtime
