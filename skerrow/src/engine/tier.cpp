/*
 * Pays a guest's fuel slice out of the store's tank and tests memory ranges, handing back a
 * Failure when either is refused.
 */
#include "tier.h"

#include <algorithm>

namespace engine {

Result<int64_t> refill(StoreMeter& store, int64_t slice) {
  if (store.engine.epoch() >= store.deadline) return skerrow::fail(Failure{StopKind::Interrupt, "interrupt"});
  // Adding 1 before negating keeps INT64_MIN from overflowing: a slice of -5 gives 4 + 1 = 5.
  const uint64_t need = slice < 0 ? static_cast<uint64_t>(-(slice + 1)) + 1 : 0;
  if (store.tank < need) {
    store.tank = 0;
    return skerrow::fail(Failure{StopKind::OutOfFuel, "all fuel consumed by WebAssembly"});
  }
  const uint64_t grant = std::min(std::max(store.engine.config().fuel_slice, need), store.tank);
  store.tank -= grant;
  // Fits: the grant is at most the tank, and the slice at least -need.
  return static_cast<int64_t>(static_cast<uint64_t>(slice) + grant);
}

Result<> check_bounds(uint64_t offset, uint64_t length, uint64_t size) {
  // Testing offset first keeps size - offset from wrapping, which offset + length could do.
  if (offset > size || length > size - offset) return skerrow::fail(Failure{StopKind::Other, "out of bounds memory access"});
  return {};
}

}  // namespace engine
