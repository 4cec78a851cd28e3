// The translation edits a module's exports only, yet wabt's IR of the function bodies would cost
// hundreds of bytes per instruction (a large module: hundreds of megabytes). The code section is
// set aside while the rest is read and written, and put back into the written module unchanged.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::compiled {

struct CodeAside {
  std::vector<uint8_t> module;  // the module with every function body reduced to `end`
  std::vector<uint8_t> code;    // the original data count (if any) and code sections, whole
  bool ok = false;              // false: the sections do not parse
};

CodeAside set_code_aside(const std::vector<uint8_t>& wasm);

// Replaces the data count and code sections of `written` (the module of set_code_aside, after
// wabt wrote it again) with those set aside. False when `written` has no code section but one was set aside.
bool put_code_back(std::vector<uint8_t>* written, const std::vector<uint8_t>& code);

}  // namespace engine::compiled
