// The WebAssembly engine behind the sandbox: wabt's interpreter running modules that the metering
// pass rewrote at compile time (meter.h). This header carries no wabt type, so the C++20 sandbox
// code can include it; only the adapter's sources in skerrow/src/engine/ see wabt (which needs C++17).
//
// The operations mirror what a metered engine with fuel, epochs and a pooling allocator offers:
// an engine with an epoch counter and a fixed pool of instance slots, an import table of host
// functions, compiling and pre-linking once per module, and per-cast stores with a fuel tank, an
// epoch deadline and a memory limiter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skerrow/engine/config.h"
#include "skerrow/result.h"

namespace engine {

enum class ValType : uint8_t { I32, I64 };

struct Signature {
  std::vector<ValType> params;
  std::vector<ValType> results;
};

// Why a call or an instantiation stopped. The first three are told apart because the cast maps
// them to their own errors; every other trap or failure is `Other`.
enum class StopKind { Interrupt, OutOfFuel, NoSlot, Other };

struct Failure {
  StopKind kind = StopKind::Other;
  std::string message;
};

// What every fallible engine call returns: its value (nothing for most), or why it failed.
template <class T = void>
using Result = skerrow::Result<T, Failure>;

// Fuel as the common engines count it; used by the metering pass and by tests.
constexpr uint64_t kBulkBytesPerFuel = 64;

class Engine {
 public:
  explicit Engine(Config config);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Config& config() const { return config_; }
  uint64_t id() const { return id_; }
  uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  void increment_epoch() { epoch_.fetch_add(1, std::memory_order_relaxed); }

  // Instance slots: taking one fails at once when all are in use. A thread keeps the slot it
  // gives back parked for its next cast, so that casting does not change one count shared by
  // every thread; a parked slot is taken back from its thread whenever the pool looks full, so
  // only slots of stores in use can make a cast fail.
  struct Slot {
    bool held = false;
    bool parked = false;  // came from this thread's parking place
  };
  Slot try_take_slot();
  void give_back_slot(Slot slot);
  // Slots of stores in use (exact while no slot changes hands).
  uint32_t slots_in_use() const;

 private:
  Config config_;
  uint64_t id_;
  // Read by every guest at each refuel and changed by every cast: apart from each other and from
  // the fields that never change.
  alignas(64) std::atomic<uint64_t> epoch_{0};
  alignas(64) std::atomic<uint32_t> in_use_{0};  // slots of stores in use, and parked ones

  enum : uint32_t { kEmpty, kParked, kTaken };
  struct alignas(64) Parking {
    std::atomic<uint32_t> state{kEmpty};
  };
  static constexpr size_t kParkings = 64;  // threads beyond share them, or go to the count
  Parking parkings_[kParkings];

  bool take_from_pool();
  bool unpark_one();  // frees a parked slot of any thread
};

class Store;

// A host function answers with nothing (success, results filled) or a failure text; the guest
// then unwinds with a trap carrying that text.
using HostFn =
    std::function<std::optional<std::string>(Store& store, const uint64_t* args, uint64_t* results)>;

struct LinkerImpl;
struct PreparedImpl;

// The import table: host functions registered under a module name and a function name.
class Linker {
 public:
  explicit Linker(std::shared_ptr<Engine> engine);
  ~Linker();
  Linker(const Linker&) = delete;
  Linker& operator=(const Linker&) = delete;

  // Fails when the name is taken or reserved for the metering pass.
  Result<> define(const std::string& module, const std::string& name, Signature sig, HostFn fn);

  const std::shared_ptr<Engine>& engine() const;

 private:
  friend class Prepared;
  friend class Store;
  std::shared_ptr<LinkerImpl> impl_;
};

// A module compiled (metered, validated) and pre-linked against a Linker; immutable and shared
// between threads. It keeps the engine and the import table alive.
class Prepared {
 public:
  // Metering Off compiles the module as it is, without fuel or memory limiter (only to compare
  // against in tests and benchmarks; such a module ignores the store's fuel and deadline).
  enum class Metering { On, Off };

  // `bytes` is the binary format (starting with "\0asm") or the text format.
  static Result<std::shared_ptr<const Prepared>> compile(const Linker& linker, const std::vector<uint8_t>& bytes,
                                                         Metering metering = Metering::On);

  ~Prepared();
  uint64_t engine_id() const;

  explicit Prepared(std::unique_ptr<PreparedImpl> impl);
  const PreparedImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<PreparedImpl> impl_;
};

// The tier a store's instance runs on; None until an instantiation got as far as choosing one.
enum class Tier : uint8_t { None, Interpreter, Compiled };

// Handle of an exported function of the store's instance.
struct Func {
  uint32_t index = 0;
};

struct StoreImpl;

// One cast's store: a fuel tank, an epoch deadline, a memory limit and at most one instance.
// Not thread-safe; used by one thread at a time. Host functions receive it as their caller.
class Store {
 public:
  explicit Store(std::shared_ptr<Engine> engine);
  // The engine, and the module instantiated in the store, must outlive the store (casts: the
  // runtime and the sealed module do); no reference count is touched.
  explicit Store(Engine& engine);
  // `data` is the cast's own state, handed back to host functions through data<T>(); it must
  // outlive the store.
  template <class T>
  Store(Engine& engine, T* data) : Store(engine) {
    data_ = data;
    data_type_ = type_tag<T>();
  }
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store's data as the type it was given as; null when it has none, or another type.
  template <class T>
  T* data() const {
    return data_type_ == type_tag<T>() ? static_cast<T*>(data_) : nullptr;
  }
  Engine& engine() const;
  Tier tier() const;

  // Fuel left: the tank plus what remains of the slice the guest is running on. Exact at any
  // time, also from inside a host function.
  uint64_t fuel() const;
  void set_fuel(uint64_t fuel);

  // The guest traps with an interrupt once the engine's epoch reaches current epoch + delta
  // (saturating). Checked at every refill of the guest's fuel slice.
  void set_epoch_deadline(uint64_t delta);

  // Consulted whenever linear memory grows (also at instantiation). Returning false refuses the
  // growth: memory.grow yields -1 in the guest, an instantiation fails.
  using MemoryLimiter = std::function<bool(uint64_t current_bytes, uint64_t desired_bytes)>;
  void set_memory_limiter(MemoryLimiter limiter);

  // Takes a slot from the engine's pool (or fails with NoSlot at once) and runs the start
  // function. Only one instantiation per store.
  Result<> instantiate(const std::shared_ptr<const Prepared>& module);

  // Typed export lookup; the failure says what is missing or mistyped.
  Result<Func> func(const std::string& name, const Signature& sig) const;
  bool has_memory(const std::string& name) const;

  // Calls an exported function. Re-entrant: a host function may call back into the guest.
  Result<> call(Func f, const std::vector<uint64_t>& args, std::vector<uint64_t>* results);

  // Bounds-checked access to the exported memory named by has_memory (the module's memory 0).
  uint64_t memory_size() const;
  Result<> read_memory(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const;
  Result<> write_memory(uint64_t offset, const uint8_t* bytes, uint64_t length);

  StoreImpl& impl() { return *impl_; }

 private:
  // One address per type, the same in every translation unit (an inline function's static).
  template <class T>
  static const void* type_tag() {
    static const char tag = 0;
    return &tag;
  }

  std::unique_ptr<StoreImpl> impl_;
  void* data_ = nullptr;
  const void* data_type_ = nullptr;
};

}  // namespace engine
