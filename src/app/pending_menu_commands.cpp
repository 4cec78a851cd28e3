// Commands whose bodies have not landed yet: each rejects with a clear error, never a made-up
// result. The owning module replaces this file with the real bodies.
#include "app/command_bodies.h"

namespace {
CommandResult not_yet(const char* name) { return CommandResult::fail(std::string(name) + " is not available in this build yet"); }
}  // namespace

CommandResult cmd_start_update_from_popover(shell::Shell&, AppCtx&) { return not_yet("start_update_from_popover"); }
