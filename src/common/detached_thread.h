#pragma once
// Starts a thread that nobody joins. A thread that cannot be started ends the program with
// "failed to spawn thread": every caller depends on its thread running.
#include <functional>

void spawn_detached(std::function<void()> body);
