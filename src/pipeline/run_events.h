#pragma once
// Run events: the only way a pipeline run reports to the popover page ("tolvane-pipeline").
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace runtime {

inline constexpr const char* kPipelineEvent = "tolvane-pipeline";

// Sets "runId" on an object payload (replacing one already there) and emits it to the popover
// window only. Delivery problems are not reported: the run goes on either way.
void emit_run_event(shell::Shell& shell, const std::string& run_id, nlohmann::json payload);

// A piece of streamed text (valid UTF-8) as a "token" event.
void emit_token(shell::Shell& shell, const std::string& run_id, std::string_view text);

}  // namespace runtime
