// The metering pass: rewrites a module once, before it is compiled for the interpreter, so that
// it pays fuel for what it runs and grows memory only through the store's limiter.
//
// What it injects:
//  - two imports from the reserved module "__skerrow_meter", placed after the module's own
//    function imports: "refuel" [] -> [] and "memory_grow" [i32] -> [i32];
//  - one mutable i64 global: the fuel left in the slice the guest is running on.
// At function entry, at the start of every block, loop and if-arm body, and after every nested
// construct and br_if (where straight-line code resumes), the static cost of the straight-line
// code that follows is subtracted from the global; when it goes negative "refuel" is called,
// which refills it from the store's tank or traps. Bulk memory and table operations are charged
// by length as well. memory.grow becomes a call of "memory_grow". Float results get canonical NaN
// bit patterns, so runs are deterministic across hosts.
//
// The pass is a security boundary: it handles every construct the enabled features allow and
// rejects the rest (exceptions, tail calls, threads, memory64, multi-memory...) before anything
// runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine::meter {

inline constexpr const char* kModule = "__skerrow_meter";
inline constexpr const char* kRefuel = "refuel";
inline constexpr const char* kMemoryGrow = "memory_grow";

struct Options {
  bool fuel = true;        // false: only validation (for comparisons in tests and benchmarks)
  uint64_t max_memory_pages = 512;
  uint32_t max_table_elements = 100'000;
};

struct Output {
  std::vector<uint8_t> wasm;       // the rewritten module, binary format
  uint32_t func_imports = 0;       // the module's own function imports (before the injected ones)
  uint32_t fuel_global = 0;        // index of the injected global (valid when metered)
  bool metered = false;
  bool has_memory = false;
  uint64_t memory_initial_pages = 0;
  uint64_t table_initial_max = 0;  // the largest initial size among the module's tables
};

// Parses (binary or text format), validates, rewrites, re-validates. On failure returns false
// and sets `error`.
bool instrument(const std::vector<uint8_t>& bytes, const Options& options, Output* out,
                std::string* error);

}  // namespace engine::meter
