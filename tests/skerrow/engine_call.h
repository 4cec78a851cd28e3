#pragma once
// One exported function called on a store with a given tank, shared by the engine and tier tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skerrow/engine/engine.h"

namespace skerrow::testing {

inline const engine::Signature kI32ToI32{{engine::ValType::I32}, {engine::ValType::I32}};
inline const engine::Signature kVoidToI32{{}, {engine::ValType::I32}};
inline const engine::Signature kVoid{{}, {}};

struct Outcome {
  std::optional<engine::Failure> failure;
  uint64_t result = 0;
  uint64_t fuel_used = 0;
};

// Calls `name` with `fuel` in the tank and returns the first result or the failure.
inline Outcome call(engine::Store& store, const std::string& name, const engine::Signature& sig,
                    std::vector<uint64_t> args, uint64_t fuel = 1'000'000) {
  Outcome r;
  auto f = store.func(name, sig);
  if (!f) {
    r.failure = std::move(f).error();
    return r;
  }
  store.set_fuel(fuel);
  std::vector<uint64_t> out;
  if (auto called = store.call(*f, args, &out); !called) r.failure = std::move(called).error();
  r.fuel_used = fuel - store.fuel();
  if (!out.empty()) r.result = out[0];
  return r;
}

}  // namespace skerrow::testing
