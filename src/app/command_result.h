#pragma once
// What a command body answers: its JSON result, or the error text that the page receives as the
// rejection of its promise.
#include <utility>

#include "common/result.h"
#include "shell/shell.h"

using CommandResult = Result<shell::Json>;

// A command's JSON result; null for commands without one.
inline CommandResult answer(shell::Json value = nullptr) { return CommandResult(std::move(value)); }
