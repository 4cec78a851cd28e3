#pragma once
// A host import that re-enters the guest while the guest's call is running, shared by the engine
// and tier tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skerrow/engine/engine.h"

namespace skerrow::testing {

// Asks the guest's `alloc` for args[0] bytes, fills them with 0x5a and answers
// (offset << 32) | length.
inline std::optional<std::string> give_from_guest(engine::Store& s, const uint64_t* args, uint64_t* res) {
  const engine::Signature i32_to_i32{{engine::ValType::I32}, {engine::ValType::I32}};
  auto alloc = s.func("alloc", i32_to_i32);
  if (!alloc) return alloc.error().message;
  std::vector<uint64_t> out;
  if (auto f = s.call(*alloc, {args[0]}, &out); !f) return f.error().message;
  std::vector<uint8_t> data(args[0], 0x5a);
  if (auto f = s.write_memory(out[0], data.data(), data.size()); !f) return f.error().message;
  res[0] = (out[0] << 32) | args[0];
  return std::nullopt;
}

}  // namespace skerrow::testing
