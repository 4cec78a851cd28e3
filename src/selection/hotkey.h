#pragma once
// The system-wide keyboard listener: a listener thread on its own raw-key connection turns key
// events into gestures (double tap of Shift, Escape while the popover is open), a trigger
// thread runs their handlers one at a time, and a watchdog thread restarts the listener when
// it stops seeing the keys an independent observer sees.
#include <functional>

#include "context/app_ctx.h"
#include "shell/shell.h"

namespace hotkey {

// Receives the watchdog's automatic fault reports (true: recovered, false: dead).
using WatchdogReporter = std::function<void(bool recovered)>;

// Starts the three threads once, at start-up; they run for the life of the process. Their waits
// follow the context's clock; the watchdog's reports go to `report` (none: they are dropped).
void spawn(shell::Shell& shell, AppCtx& ctx, WatchdogReporter report);

// Debug: tears the listener down and holds it down until the watchdog restarts it.
void kill_hook_debug(const Logger& log);

// Handlers run by the trigger thread.
void dismiss_on_escape(shell::Shell& shell, AppCtx& ctx);
void hide_if_pointer_outside(shell::Shell& shell, AppCtx& ctx);

}  // namespace hotkey
