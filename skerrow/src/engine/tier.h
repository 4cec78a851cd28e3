// What a store's instance does on the tier it runs on: the interpreter (interpreted.cpp) or
// compiled code (compiled/instance.cpp). The store chooses the tier once, when it instantiates,
// and from then on asks the instance alone; both tiers meter alike from the store's own state.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "skerrow/engine/engine.h"

namespace engine {

// The part of a store that its instance uses: host functions get the store as their caller, the
// guest's fuel slice is refilled from the tank, the epoch deadline is checked at every refill,
// and the limiter is asked before linear memory grows.
struct StoreMeter {
  Store& owner;
  Engine& engine;
  uint64_t tank = 0;
  uint64_t deadline = std::numeric_limits<uint64_t>::max();
  Store::MemoryLimiter limiter = {};
};

// Refills a guest's fuel slice from the tank. `slice` is what is left of it: negative when the
// code about to run costs more than is left. Answers the new slice, or why the guest stops: its
// deadline passed, or the tank cannot pay (then the tank is empty, and the guest's slice must be
// emptied too).
Result<int64_t> refill(StoreMeter& store, int64_t slice);

// The trap of an access to guest memory of `size` bytes outside it; nothing when it fits.
Result<> check_bounds(uint64_t offset, uint64_t length, uint64_t size);

class TierInstance {
 public:
  virtual ~TierInstance() = default;

  // Runs the module's start function. A failed instance keeps its fuel slice readable, so what
  // the start function left of it counts as unused; nothing of it can be called.
  virtual Result<> instantiate() = 0;

  virtual Result<Func> func(const std::string& name, const Signature& sig) const = 0;
  virtual bool has_memory(const std::string& name) const = 0;
  virtual Result<> call(Func f, const std::vector<uint64_t>& args, std::vector<uint64_t>* results) = 0;

  virtual uint64_t memory_size() const = 0;
  virtual Result<> read_memory(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const = 0;
  virtual Result<> write_memory(uint64_t offset, const uint8_t* bytes, uint64_t length) = 0;

  // Fuel left in the guest's slice (negative: owed by the code that is running), and emptying it
  // when the store's tank is set anew.
  virtual int64_t slice() const = 0;
  virtual void empty_slice() = 0;
};

}  // namespace engine
