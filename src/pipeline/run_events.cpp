#include "pipeline/run_events.h"

namespace runtime {

void emit_run_event(shell::Shell& shell, const std::string& run_id, nlohmann::json payload) {
  if (payload.is_object()) payload["runId"] = run_id;
  try {
    shell.emit_to("popover", kPipelineEvent, payload);
  } catch (...) {
    // An event that cannot be delivered (or serialized) is dropped; the run must not stop for it.
  }
}

void emit_token(shell::Shell& shell, const std::string& run_id, std::string_view text) {
  nlohmann::json payload = {{"ev", "token"}, {"t", text}};
  emit_run_event(shell, run_id, std::move(payload));
}

}  // namespace runtime
