#pragma once
// Apart from engine.h so that the metering pass, which names wabt's types as the engine's do,
// and the grant can take their defaults from it.
#include <cstdint>

namespace engine {

// The engine's limits, and the one place their defaults are written: the runtime, the metering
// pass and the default grant take theirs from here.
struct Config {
  uint32_t pool_slots = 1024;
  uint64_t max_memory_bytes = 33'554'432;  // largest linear memory a slot holds
  uint32_t max_table_elements = 100'000;   // a module's tables together never grow past this
  uint64_t fuel_slice = 10'000;            // fuel moved from the tank to the guest per refill
};

}  // namespace engine
