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

Translation translate(const std::vector<uint8_t>& metered_wasm, bool metered, uint32_t fuel_global,
                      uint32_t stack_global);

}  // namespace engine::compiled
