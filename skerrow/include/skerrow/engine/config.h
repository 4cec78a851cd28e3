#pragma once
// Apart from engine.h so that the metering pass, which names wabt's types as the engine's do,
// and the grant can take their defaults from it.
#include <cstdint>
#include <string>
#include <tuple>

namespace engine {

namespace compiled {

// How the compiled tier builds the code of the modules an engine compiles (compiled.h).
struct Settings {
  bool enabled = true;
  // Where built code is cached; empty: nowhere (builds run in a private temporary folder).
  std::string cache_dir;
  // Empty: found on PATH (gcc, then cc; wasm2c).
  std::string compiler;
  std::string translator;
  // Bounds of every process of a build (the compiler's cc1 is the one that needs them): address
  // space and CPU time. A build over either leaves its module on the interpreter. 0: the default.
  uint64_t memory_limit_bytes = 0;
  uint64_t cpu_limit_seconds = 0;
};

// What the environment says, read at each call: SKERROW_COMPILED=0 turns the tier off, and the
// cache is $SKERROW_CODE_CACHE, else $XDG_CACHE_HOME/skerrow/code, else ~/.cache/skerrow/code.
Settings settings_from_environment();

inline bool operator==(const Settings& a, const Settings& b) {
  return std::tie(a.enabled, a.cache_dir, a.compiler, a.translator, a.memory_limit_bytes, a.cpu_limit_seconds) ==
         std::tie(b.enabled, b.cache_dir, b.compiler, b.translator, b.memory_limit_bytes, b.cpu_limit_seconds);
}
inline bool operator!=(const Settings& a, const Settings& b) { return !(a == b); }

}  // namespace compiled

// The engine's limits and its compiled tier, and the one place their defaults are written: the
// runtime, the metering pass and the default grant take theirs from here.
struct Config {
  uint32_t pool_slots = 1024;
  uint64_t max_memory_bytes = 33'554'432;  // largest linear memory a slot holds
  uint32_t max_table_elements = 100'000;   // a module's tables together never grow past this
  uint64_t fuel_slice = 10'000;            // fuel moved from the tank to the guest per refill
  compiled::Settings compiled = compiled::settings_from_environment();
};

inline bool operator==(const Config& a, const Config& b) {
  return std::tie(a.pool_slots, a.max_memory_bytes, a.max_table_elements, a.fuel_slice, a.compiled) ==
         std::tie(b.pool_slots, b.max_memory_bytes, b.max_table_elements, b.fuel_slice, b.compiled);
}
inline bool operator!=(const Config& a, const Config& b) { return !(a == b); }

}  // namespace engine
