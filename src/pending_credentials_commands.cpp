// Commands whose bodies have not landed yet: each rejects with a clear error, never a made-up
// result. The owning module replaces this file with the real bodies.
#include "command_bodies.h"

namespace {
CommandResult not_yet(const char* name) { return CommandResult::fail(std::string(name) + " is not available in this build yet"); }
}  // namespace

CommandResult cmd_sign_in(shell::Shell&, AppCtx&, const std::string&) { return not_yet("sign_in"); }
CommandResult cmd_secret_set(AppCtx&, const std::string&, const std::string&, const std::string&) {
  return not_yet("secret_set");
}
CommandResult cmd_secret_list(AppCtx&) { return not_yet("secret_list"); }
CommandResult cmd_secret_delete(AppCtx&, const std::string&, const std::string&) { return not_yet("secret_delete"); }
