// Commands whose bodies have not landed yet: each rejects with a clear error, never a made-up
// result. The owning module replaces this file with the real bodies.
#include "command_bodies.h"

namespace {
CommandResult not_yet(const char* name) { return CommandResult::fail(std::string(name) + " is not available in this build yet"); }
}  // namespace

CommandResult cmd_run_pipeline(shell::Shell&, AppCtx&, const std::string&, const std::string&,
                               const std::optional<std::string>&, const std::optional<std::string>&,
                               const nlohmann::json&, const std::string&, const std::optional<nlohmann::json>&) {
  return not_yet("run_pipeline");
}
CommandResult cmd_receipts_list(AppCtx&) { return not_yet("receipts_list"); }
CommandResult cmd_receipts_flush(AppCtx&) { return not_yet("receipts_flush"); }
CommandResult cmd_receipt_ingest(AppCtx&, const std::string&, const std::string&, const nlohmann::json&) {
  return not_yet("receipt_ingest");
}
