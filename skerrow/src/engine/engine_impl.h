// The records behind the engine's handles that engine.cpp and both tiers read: an import table
// and a compiled module.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "features.h"
#include "interpreted.h"
#include "skerrow/engine/engine.h"
#include "skerrow/engine/meter.h"
#include "wabt/interp/interp.h"

namespace engine {

namespace compiled {
class Slot;
}

struct HostEntry {
  std::string module;
  std::string name;
  Signature sig;
  HostFn fn;
};

// How each import of a module is answered: the index of a host function of the table, or one of
// the functions the metering pass imports.
constexpr uint32_t kRefuelEntry = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kGrowEntry = kRefuelEntry - 1;
constexpr uint32_t kStackEntry = kRefuelEntry - 2;

struct LinkerImpl : std::enable_shared_from_this<LinkerImpl> {
  std::shared_ptr<Engine> engine;
  std::vector<HostEntry> entries;
  std::atomic<bool> frozen{false};  // no more definitions once a module was linked
  interpreted::BundlePool bundles;  // the interpreter's stores with this table's host functions
};

struct PreparedImpl {
  uint64_t id = 0;
  std::shared_ptr<LinkerImpl> linker;
  wabt::interp::ModuleDesc desc;
  std::vector<uint32_t> import_entries;  // per import: index into entries, or an injected one
  meter::Output info;                    // `wasm` moved out
  std::unordered_map<std::string, uint32_t> exports;  // name -> position in the instance's exports
  std::shared_ptr<compiled::Slot> compiled;           // native code, once built
};

inline wabt::Type wabt_type(ValType t) { return t == ValType::I32 ? wabt::Type::I32 : wabt::Type::I64; }

inline bool same_types(const std::vector<ValType>& ours, const wabt::interp::ValueTypes& theirs) {
  if (ours.size() != theirs.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i)
    if (wabt_type(ours[i]) != theirs[i]) return false;
  return true;
}

}  // namespace engine
