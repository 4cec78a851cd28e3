#pragma once
// Work that blocks (async page commands, background tasks nobody waits for) runs here instead
// of on the thread that asked for it. The pool starts workers on demand, reuses idle ones and
// lets a worker go after it has been idle for a while.
#include <functional>

// Queues `job` and returns at once; throws std::system_error only when no worker exists and
// none can be started. An exception that escapes the job is caught and dropped,
// so a job that must answer someone has to catch its own.
void spawn_blocking(std::function<void()> job);
