#pragma once
// The command surface of the pages: matches a command name, extracts and checks its arguments,
// runs its body (async commands on the blocking pool) and answers the page exactly once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_ctx.h"
#include "shell/shell.h"

// Returns false when the name matches no command (the shell then rejects with "Command {} not found").
bool invoke_handler(shell::Shell& shell, AppCtx& ctx, const shell::Invocation& call, const shell::Reply& reply);

// The names of every command, in table order.
std::vector<std::string_view> command_names();

// The dashboard address for a section: "{site}/dashboard#{section}" when the section is made of
// ASCII letters, digits and "-" only, else "{site}/dashboard".
std::string dashboard_url(const std::optional<std::string>& section);
