// Commands whose bodies have not landed yet: each rejects with a clear error, never a made-up
// result. The owning module replaces this file with the real bodies.
#include "command_bodies.h"

CommandResult cmd_sign_in(shell::Shell&, AppCtx&, const std::string&) {
  return CommandResult::fail("sign_in is not available in this build yet");
}
