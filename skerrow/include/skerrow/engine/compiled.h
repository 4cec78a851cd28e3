// The compiled tier of the engine: a metered module is translated to C (wasm2c), compiled to a
// shared object by the system C compiler in a child process, cached on disk and loaded with
// dlopen. Sealing only queues the build; casts run on the interpreter until the code is ready,
// and stay there when a module cannot be translated (SIMD) or no compiler is installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skerrow/engine/engine.h"


namespace engine::compiled {

struct Settings {
  bool enabled = true;
  // Empty: $SKERROW_CODE_CACHE, else $XDG_CACHE_HOME/skerrow/code, else ~/.cache/skerrow/code.
  std::string cache_dir;
  // Empty: found on PATH (gcc, then cc; wasm2c).
  std::string compiler;
  std::string translator;
  // Bounds of every process of a build (the compiler's cc1 is the one that needs them): address
  // space and CPU time. A build over either leaves its module on the interpreter. 0: the default.
  uint64_t memory_limit_bytes = 0;
  uint64_t cpu_limit_seconds = 0;
};

// Process-wide; applies to modules sealed afterwards. The defaults come from the environment:
// SKERROW_COMPILED=0 turns the tier off.
void configure(Settings settings);
Settings current_settings();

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
// the cache, and loads it; for benchmarks of compile and load times.
Status build_now(const std::vector<uint8_t>& metered_wasm, bool metered, uint32_t fuel_global, uint32_t stack_global);

// Which tiers instances ran on since the process started.
struct TiersSeen {
  bool compiled = false;
  bool interpreted = false;
};
TiersSeen tiers_seen();
// A cast's tier for the log: "compiled code", or "interpreter: " and why the module has no
// compiled code (yet).
std::string describe_tier(Tier tier, const Prepared& module);

// One line for the diagnostics: which tier casts ran on, and why not compiled when they did not.
std::string describe();

}  // namespace engine::compiled
