#pragma once
// One-time start-up on the main thread, before the first window shows: data directory, device
// identity, settings, log, the application context, and the background work of other modules.
#include <memory>
#include <string>

#include "common/result.h"
#include "context/app_ctx.h"
#include "shell/shell.h"

struct SetupOptions {
  // The threads and tasks of other modules (token prefetch, keyboard listener...). Tests of
  // start-up itself turn them off: each is tested with its own module.
  bool start_background_work = true;
  // The context's update configuration; unset, the updater is unavailable.
  std::shared_ptr<const SelfUpdateConfig> self_update;
};

// The context, or the reason start-up must end the program.
Result<std::unique_ptr<AppCtx>> setup(shell::Shell& shell, const SetupOptions& options = {});
