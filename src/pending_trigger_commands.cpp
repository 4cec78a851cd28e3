// Commands whose bodies have not landed yet: each rejects with a clear error, never a made-up
// result. The owning module replaces this file with the real bodies.
#include "command_bodies.h"

namespace {
CommandResult not_yet(const char* name) { return CommandResult::fail(std::string(name) + " is not available in this build yet"); }
}  // namespace

CommandResult cmd_apply(shell::Shell&, AppCtx&, const std::string&) { return not_yet("apply"); }
CommandResult cmd_dismiss(shell::Shell&, AppCtx&, std::optional<bool>) { return not_yet("dismiss"); }
CommandResult cmd_set_clipboard_result(shell::Shell&, AppCtx&, const std::string&) {
  return not_yet("set_clipboard_result");
}
CommandResult cmd_burst(shell::Shell&, AppCtx&, double, double, const std::string&, const std::string&) {
  return not_yet("burst");
}
CommandResult cmd_close_burst(shell::Shell&, AppCtx&) { return not_yet("close_burst"); }
CommandResult cmd_kill_hook_debug(AppCtx&) { return not_yet("kill_hook_debug"); }
