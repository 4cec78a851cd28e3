#pragma once
// One-time start-up on the main thread, before the first window shows: data directory, device
// identity, settings, log, the application context, and the background work of other modules.
#include <memory>
#include <string>

#include "app_ctx.h"
#include "shell/shell.h"

struct SetupOutcome {
  std::unique_ptr<AppCtx> ctx;  // set on success
  std::string error;            // set when start-up must end the program
};

SetupOutcome setup(shell::Shell& shell);
