#pragma once
// Starting threads that nobody joins: the one place the program starts a thread, so a refused
// thread is always reported the same way.
#include <functional>

// Starts the thread; false, with "failed to spawn thread" on standard error, when the system
// refuses one. For callers that have a way to go on without it.
[[nodiscard]] bool try_spawn_detached(std::function<void()> body);

// Starts the thread; a thread that cannot be started ends the program with "failed to spawn
// thread": every caller depends on its thread running.
void spawn_detached(std::function<void()> body);
