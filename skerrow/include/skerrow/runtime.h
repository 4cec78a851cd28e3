#pragma once
// The long-lived half of the sandbox: one metered engine, the import table of the nine host
// imports, a fixed pool of instance slots, and the epoch ticker that turns wall-clock time into
// the engine's epoch while casts run. Sealing checks a module's declared requirements against
// the imports it uses, compiles and pre-links it once, and names it by its digest.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "skerrow/engine/engine.h"
#include "skerrow/error.h"

namespace skerrow {

// Shared by the runtime, its casts and the ticker thread.
struct Clock {
  std::mutex lock;  // guards no data: held around the wait and the wake-up only
  std::condition_variable wake;
  alignas(64) std::atomic<std::size_t> active{0};  // changed by every cast: a cache line of its own
  std::atomic<bool> shutdown{false};

  // Called by every cast before its guest is instantiated; wakes the ticker when it was idle.
  void enter();
  void leave() { active.fetch_sub(1); }
};

// A module compiled against its requirements; immutable, shareable, castable any number of times.
struct Sealed {
  std::string digest;                                  // artifact_digest of the bytes as given
  std::shared_ptr<const engine::Prepared> prepared;    // keeps the sealing engine alive
};

class Runtime {
 public:
  static constexpr std::uint64_t kDefaultMaxMemoryBytes = 33'554'432;
  static constexpr std::uint32_t kDefaultPoolSlots = 1024;

  static SkResult<std::shared_ptr<Runtime>> with_config(std::uint64_t max_memory_bytes,
                                                        std::uint32_t pool_slots);
  // with_config with 32 MiB per guest and 1024 instance slots.
  static SkResult<std::shared_ptr<Runtime>> create();

  // Any thread, also while casts run.
  SkResult<Sealed> seal(std::span<const std::uint8_t> bytes) const;

  // Stops and joins the ticker.
  ~Runtime();

  std::shared_ptr<engine::Engine> engine;
  std::unique_ptr<engine::Linker> linker;
  std::shared_ptr<Clock> clock;
  std::thread ticker;
  std::uint64_t max_memory_bytes = 0;
  std::uint32_t pool_slots = 0;
  // Added to by every cast, on every thread: each on a cache line of its own.
  alignas(64) std::atomic<std::uint64_t> casts_run{0};
  alignas(64) std::atomic<std::uint64_t> casts_failed{0};
  alignas(64) std::atomic<std::uint64_t> casts_refused{0};
  alignas(64) std::atomic<std::uint64_t> fuel_used_total{0};

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string artifact_digest(std::span<const std::uint8_t> bytes);

}  // namespace skerrow
