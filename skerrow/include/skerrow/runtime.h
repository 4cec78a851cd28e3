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

// An atomic count that every cast changes and almost nothing reads. Each thread adds to one of
// a few slots, each on a cache line of its own; the value is the sum of the slots. One shared
// line changed by every cast on every thread was what kept 8 threads from casting 8 times as
// fast as one.
class SpreadCounter {
 public:
  void add(std::uint64_t v) { slots_[slot_of_this_thread()].value.fetch_add(v); }
  void sub(std::uint64_t v) { slots_[slot_of_this_thread()].value.fetch_sub(v); }
  std::uint64_t load() const;  // wraps like the single counter would

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  static std::size_t slot_of_this_thread();
  Slot slots_[kSlots];
};

// Shared by the runtime, its casts and the ticker thread.
struct Clock {
  std::mutex lock;  // guards no data: held around the wait and the wake-up only
  std::condition_variable wake;
  SpreadCounter active;  // casts in progress (a cast leaves on the thread it entered on)
  std::atomic<bool> idle{false};  // the ticker waits, or is about to: an entering cast wakes it
  std::atomic<bool> shutdown{false};

  // Called by every cast before its guest is instantiated; wakes the ticker when it was idle.
  void enter();
  void leave() { active.sub(1); }
};

// A module compiled against its requirements; immutable, shareable, castable any number of times.
struct Sealed {
  std::string digest;                                  // artifact_digest of the bytes as given
  std::shared_ptr<const engine::Prepared> prepared;    // keeps the sealing engine alive
};

class Runtime {
 public:
  // The engine's limits (engine::Config: memory per guest, instance slots, table elements) are
  // checked here; the defaults give 32 MiB per guest and 1024 instance slots.
  static SkResult<std::shared_ptr<Runtime>> with_config(engine::Config config);
  static SkResult<std::shared_ptr<Runtime>> create();

  // Any thread, also while casts run.
  SkResult<Sealed> seal(std::span<const std::uint8_t> bytes) const;

  // Stops and joins the ticker.
  ~Runtime();

  const engine::Config& config() const { return engine_->config(); }
  engine::Engine& engine() const { return *engine_; }
  const engine::Linker& linker() const { return *linker_; }

  // Counts since the runtime was made; each is exact while no cast is in progress.
  struct Counts {
    std::uint64_t casts_run = 0;
    std::uint64_t casts_failed = 0;
    std::uint64_t casts_refused = 0;  // refused for want of an instance slot
    std::uint64_t fuel_used = 0;
  };
  Counts counts() const;

  // Marks a cast in progress for its lifetime: the epoch advances while any is.
  class Activity {
   public:
    explicit Activity(const Runtime& runtime);
    ~Activity();
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

   private:
    Clock& clock_;
  };

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  friend class Skerrow;  // counts its casts
  void count_cast(bool refused, bool failed, std::uint64_t fuel_used);

  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::Linker> linker_;
  std::shared_ptr<Clock> clock_;
  std::thread ticker_;
  SpreadCounter casts_run_;
  SpreadCounter casts_failed_;
  SpreadCounter casts_refused_;
  SpreadCounter fuel_used_total_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string artifact_digest(std::span<const std::uint8_t> bytes);

}  // namespace skerrow
