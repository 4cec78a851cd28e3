// The interpreter tier: wabt's interpreter running a store's instance of a metered module.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tier.h"

namespace engine {

struct LinkerImpl;
struct PreparedImpl;

namespace interpreted {

struct Bundle;

// The interpreter's stores of one import table, kept for the next casts (see interpreted.cpp).
class BundlePool {
 public:
  BundlePool();
  ~BundlePool();
  BundlePool(const BundlePool&) = delete;
  BundlePool& operator=(const BundlePool&) = delete;

  // The one this thread gave back last, an idle one, or a new one.
  std::unique_ptr<Bundle> take(LinkerImpl& linker);
  // Kept for this thread's next cast (or shared, when this thread keeps one already).
  void give(LinkerImpl& linker, std::unique_ptr<Bundle> bundle);
  void give_shared(std::unique_ptr<Bundle> bundle);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Bundle>> idle_;
};

// The store's instance of `module` on the interpreter, not yet instantiated.
std::unique_ptr<TierInstance> instance_of(const PreparedImpl& module, StoreMeter& store);

}  // namespace interpreted
}  // namespace engine
