#pragma once
// The system-wide keyboard listener: a listener thread on its own raw-key connection turns key
// events into gestures (double tap of Shift, Escape while the popover is open), a trigger
// thread runs their handlers one at a time, and a watchdog thread restarts the listener when
// it stops seeing the keys an independent observer sees.
#include <functional>

#include "context/app_ctx.h"
#include "shell/shell.h"

namespace hotkey {

// Starts the three threads once, at start-up; they run for the life of the process.
void spawn(shell::Shell& shell, AppCtx& ctx);

// Debug: tears the listener down and holds it down until the watchdog restarts it.
void kill_hook_debug(const Logger& log);

// Handlers run by the trigger thread.
void dismiss_on_escape(shell::Shell& shell, AppCtx& ctx);
void hide_if_pointer_outside(shell::Shell& shell, AppCtx& ctx);

// Receives the watchdog's automatic fault reports (true: recovered, false: dead). The fault
// report module installs its sender here; until then the reports are dropped.
void set_watchdog_reporter(std::function<void(bool recovered)> reporter);

}  // namespace hotkey
