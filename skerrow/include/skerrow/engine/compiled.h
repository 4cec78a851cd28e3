// The compiled tier of the engine: a metered module is translated to C (wasm2c), compiled to a
// shared object by the system C compiler in a child process, cached on disk and loaded with
// dlopen. Sealing loads a module's code when the cache has it, so that the module runs compiled
// from its first cast, and otherwise queues the build; casts run on the interpreter until the
// code is ready, and stay there when a module cannot be translated (SIMD) or no compiler is
// installed. A module is built with the compiled tier's settings of the engine that compiled it
// (Config::compiled).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skerrow/engine/engine.h"

namespace engine::compiled {

enum class State { Pending, Ready, Unavailable };

struct Status {
  State state = State::Unavailable;
  std::string detail;     // why a module stays on the interpreter, or where its code came from
  bool from_cache = false;
  double build_seconds = 0;  // translation and compilation (0 when loaded from the cache)
  double load_seconds = 0;   // digest check and dlopen
};

Status status(const Prepared& module);
// Waits until the module's code is ready or known to be unavailable; false on time-out.
bool wait(const Prepared& module, std::chrono::milliseconds timeout);

// Builds a metered module (the metering pass's output) right away on the calling thread, with
// the settings' cache, and loads it; for benchmarks of compile and load times.
Status build_now(const Settings& settings, const std::vector<uint8_t>& metered_wasm, bool metered,
                 uint32_t fuel_global, uint32_t stack_global);

// Which tiers instances ran on since the process started.
struct TiersSeen {
  bool compiled = false;
  bool interpreted = false;
};
TiersSeen tiers_seen();
// A cast's tier for the log: "compiled code" (and "loaded from the cache" when it was), or
// "interpreter: " and why the module has no compiled code (yet).
std::string describe_tier(Tier tier, const Prepared& module);

// One line for the diagnostics: which tier casts ran on, and why not compiled when they did not
// (`settings`: those of the engine the casts ran on).
std::string describe(const Settings& settings);

// For tests: every process a build starts waits this long between its fork and its exec, where a
// busy machine may hold it as long. 0, the default: it goes straight on.
void delay_exec_for_tests(std::chrono::milliseconds delay);

}  // namespace engine::compiled
