// The page command that lists the agent programs installed on this machine.
#include "pipeline/agents.h"
#include "app/command_bodies.h"

CommandResult cmd_agents_installed(AppCtx&) { return answer(nlohmann::json(agents::installed())); }
