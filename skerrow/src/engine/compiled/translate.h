// Turns a metered module into the inputs of the C build: the module wasm2c translates and the
// glue that ties the translated code to the host (rt/abi.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiled.h"

namespace engine::compiled {

struct Translation {
  std::vector<uint8_t> wasm;  // what wasm2c gets: exports renamed; fuel, stack and memory 0 exported
  std::string glue;           // C source compiled with wasm2c's output
  std::vector<ExportInfo> exports;
  std::string refused;        // non-empty: the module stays on the interpreter, and why
};

// The C name prefix wasm2c is given with -n.
inline constexpr const char* kModuleName = "m";

// Edits wasm2c's C output in place so that compiled code traps with the interpreter's causes
// where wasm2c merges them: an indirect call out of the table's range, through a null element
// or to a function of another type, and a table access out of bounds (wasm2c says "memory").
// Returns why the output cannot be edited (the module then stays on the interpreter), or "".
std::string tell_traps_apart(std::string* c_source);

// tell_traps_apart on the file wasm2c wrote.
std::string adapt_translated(const std::string& c_path);

Translation translate(const std::vector<uint8_t>& metered_wasm, bool metered, uint32_t fuel_global,
                      uint32_t stack_global);

}  // namespace engine::compiled
