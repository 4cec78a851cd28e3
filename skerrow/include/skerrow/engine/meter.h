// The metering pass: rewrites a module once, before it is compiled for the interpreter, so that
// it pays fuel for what it runs and grows memory only through the store's limiter.
//
// What it injects:
//  - three imports from the reserved module "__skerrow_meter", placed after the module's own
//    function imports: "refuel" [] -> [], "memory_grow" [i32] -> [i32] and
//    "stack_exhausted" [] -> [] (always traps with "call stack exhausted");
//  - two mutable globals: the fuel left in the slice the guest is running on (i64), and the
//    room left on the guest's stack (i32, starting at kStackBudget).
// At function entry, at the start of every block, loop and if-arm body, and after every nested
// construct and br_if (where straight-line code resumes), the static cost of the straight-line
// code that follows is subtracted from the fuel (code right after an `if` pays at the end of its
// arms instead). The fuel is checked at every loop head, before every call and at the function's
// exit: when it is negative "refuel" is called, which pays the debt from the store's tank or
// traps. Every cycle passes a check, so a guest overruns its fuel by at most one stretch of
// code without loops or calls before it stops, and a run that ends has paid exactly. Bulk
// memory and table operations are charged by length, and checked, before they run. memory.grow becomes a call of "memory_grow"; table.grow pays by length and stops at
// the module's share of the table limit. Float results get canonical NaN bit patterns, so runs
// are deterministic across hosts.
//
// Every function's body is wrapped in a block (`return` becomes a branch to it): on entry the
// function takes its frame's cost from the stack global, calling "stack_exhausted" when the room
// is not there, and gives it back after the block, so every exit passes the epilogue. The cost is
// at least kStackBudget / kMaxCallDepth, which bounds the call depth far below the interpreter's
// own frame limit (and below any native stack), and grows with the frame's locals and operands,
// which bounds the interpreter's value stack.
//
// The pass is a security boundary: it handles every construct the enabled features allow and
// rejects the rest (exceptions, tail calls, threads, memory64, multi-memory...) before anything
// runs. Untrusted bytes are checked against the limits below before any reader builds anything
// from them, and no step recurses on a depth the module controls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skerrow/engine/config.h"
#include "skerrow/result.h"

namespace engine::meter {

inline constexpr const char* kModule = "__skerrow_meter";
inline constexpr const char* kRefuel = "refuel";
inline constexpr const char* kMemoryGrow = "memory_grow";
inline constexpr const char* kStackExhausted = "stack_exhausted";

// A page of linear memory, and the most pages a 32-bit memory can have.
inline constexpr uint64_t kPageBytes = 65536;
inline constexpr uint64_t kMaxPages = 65536;

// Room on the guest's stack, in interpreter value slots (16 bytes each: 32 MB, as much as the
// default linear memory), and the deepest chain of calls it allows. The room is as large as the
// instruction limit, so every function can be called at least once.
inline constexpr uint32_t kStackBudget = 2'000'000;
inline constexpr uint32_t kMaxCallDepth = 1'000;

// What a module may declare. Where browsers' engines allow more (their figure in brackets), the
// sealing time and memory it took here called for less: a module's representation while it is
// read, validated and metered costs about 100 bytes per instruction and some kilobytes per
// function, so a few megabytes of hostile module asked for gigabytes (measured: a million
// functions 3.4 GB and 7 s, a million globals 0.8 GB).
struct ModuleLimits {
  static constexpr uint64_t kTypes = 100'000;             // [1,000,000]
  static constexpr uint64_t kFunctions = 50'000;          // [1,000,000]
  static constexpr uint64_t kImports = 1'000;             // [100,000]; only nine can link
  static constexpr uint64_t kExports = 10'000;            // [100,000]
  static constexpr uint64_t kGlobals = 100'000;           // [1,000,000]
  static constexpr uint64_t kDataSegments = 10'000;       // [100,000]
  static constexpr uint64_t kElemSegments = 10'000;
  static constexpr uint64_t kTables = 100;                // [100,000]
  static constexpr uint64_t kTableSize = 10'000'000;      // and all tables together: Options
  static constexpr uint64_t kTableInitEntries = 100'000;  // [10,000,000]
  static constexpr uint64_t kLocals = 50'000;             // per function, parameters not counted
  static constexpr uint64_t kTotalLocals = 5'000'000;     // across all functions
  static constexpr uint64_t kParams = 1'000;
  static constexpr uint64_t kResults = 1'000;
  static constexpr uint64_t kBodyBytes = 7'654'321;
  static constexpr uint64_t kInstructions = 2'000'000;    // across all functions
  static constexpr uint64_t kBrTableTargets = 65'520;
  static constexpr uint64_t kNesting = 1'000;             // blocks, loops and ifs inside one another
  // What sealing may hold at once, estimated from the module's contents before anything is read
  // into memory: the rewritten module lives in wabt's IR, where a node costs 80 to 460 bytes
  // and the pass adds up to 14 of them at a loop head, a call or a float operation. The counts
  // above alone let a 3 MB module take 0.9 to 2.4 GB; this bounds every shape of code.
  static constexpr uint64_t kSealBytes = 384ull << 20;
  // What sealing holds for each byte of a data segment, active or passive: the module's copy,
  // the checking reader's, the IR's, the rewritten module's (and its writer's growth), the
  // interpreter's; then the compiled tier's translation holds it again as C text of about six
  // characters a byte, read whole and split. Measured: 4 to 5 bytes a byte on the interpreter
  // alone, 19 to 31 with the translation, so that a 150 MB segment took 0.6 GB on the
  // interpreter and far more with the translation. A module's data fits when it is under about
  // 12 MB.
  static constexpr uint64_t kSealBytesPerDataByte = 32;
  // What sealing holds for each byte of an import's module or field name and of an export's
  // name: the checking reader's copy, the IR's and its name index's, the rewritten module's,
  // the interpreter's description and export index; then the compiled tier makes C identifiers
  // of export names, in its glue and in wasm2c's output, which the build reads whole and splits.
  // Measured: 6 to 8 bytes a byte on the interpreter, 8 to 10 with the translation and build.
  static constexpr uint64_t kSealBytesPerNameByte = 12;
  // What sealing holds for each byte of a custom section, the "name" section included: only the
  // module's own copy, since no reader keeps them and the rewritten module leaves them out.
  static constexpr uint64_t kSealBytesPerCustomByte = 1;
};

struct Options {
  bool fuel = true;        // false: only validation (for comparisons in tests and benchmarks)
  uint64_t max_memory_pages = Config{}.max_memory_bytes / 65'536;
  uint32_t max_table_elements = Config{}.max_table_elements;  // across all of a module's tables
};

struct Output {
  std::vector<uint8_t> wasm;       // the rewritten module, binary format
  uint32_t func_imports = 0;       // the module's own function imports (before the injected ones)
  uint32_t fuel_global = 0;        // index of the injected fuel global (valid when metered)
  uint32_t stack_global = 0;       // index of the injected stack global (valid when metered)
  bool metered = false;
  bool has_memory = false;
  uint64_t memory_initial_pages = 0;
  uint64_t table_initial_total = 0;  // elements of all tables at instantiation
  // Fuel the store pays before instantiating: zeroed memory, tables, globals and segment
  // initialisation, at the rate of the bulk operations (valid when metered).
  uint64_t instantiation_fuel = 0;
};

// Checks the limits, parses (binary or text format), validates, rewrites, re-validates: the
// rewritten module, or why it is refused.
skerrow::Result<Output, std::string> instrument(const std::vector<uint8_t>& bytes, const Options& options);

}  // namespace engine::meter
