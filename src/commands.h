#pragma once
// The command surface of the pages: matches a command name, extracts and checks its arguments,
// runs its body (async commands on a worker thread) and answers the page exactly once.
#include "app_ctx.h"
#include "shell/shell.h"

// Returns false when the name matches no command (the shell then rejects with "Command {} not found").
bool invoke_handler(shell::Shell& shell, AppCtx& ctx, const shell::Invocation& call, const shell::Reply& reply);
