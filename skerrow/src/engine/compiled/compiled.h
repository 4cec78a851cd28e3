// The compiled tier inside the engine adapter: what engine.cpp needs to queue a build at
// sealing and to run a store's instance on compiled code. See skerrow/engine/compiled.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../tier.h"
#include "skerrow/engine/compiled.h"
#include "skerrow/engine/engine.h"

struct sk_module_api;
struct wasm_rt_memory_t;

namespace engine {
struct PreparedImpl;
}

namespace engine::compiled {

struct ExportInfo {
  std::string name;
  enum class Kind { Func, Memory, Other } kind = Kind::Other;
  std::vector<ValType> params, results;
  bool callable = false;  // i32/i64 only, at most one result
};

// A loaded shared object. Lives as long as the Slot that holds it.
struct Code {
  void* handle = nullptr;
  int fd = -1;  // the memory file it was loaded from
  const sk_module_api* api = nullptr;
  std::vector<ExportInfo> exports;
  ~Code();
};

// The compiled code of one module: pending until the background build ends, ready from the start
// when the cache had it.
class Slot {
 public:
  const Code* code() const { return ready_.load(std::memory_order_acquire); }
  Status status() const;
  bool wait(std::chrono::milliseconds timeout) const;
  void finish(std::unique_ptr<Code> code, Status status);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  std::atomic<const Code*> ready_{nullptr};
  std::unique_ptr<Code> code_;
  Status status_{State::Pending, "compiling in the background", false, 0, 0};
};

// The compiled code of a metered module (its imports already checked against the import table)
// with the engine's settings: loaded right away when the cache has it, else built in the
// background. Never blocks on the compiler.
std::shared_ptr<Slot> request(const Settings& settings, std::vector<uint8_t> metered_wasm, bool metered,
                              uint32_t fuel_global, uint32_t stack_global);

// engine.cpp: the slot of a prepared module (null when none was requested).
std::shared_ptr<Slot> slot_of(const Prepared& module);

// Notes which tier an instance runs on, for the diagnostics.
void count_instance(bool compiled);

// How an import of the module is answered.
struct Import {
  enum class Kind { Host, Refuel, MemoryGrow, StackExhausted } kind = Kind::Host;
  const HostFn* fn = nullptr;
};

// One store's instance on compiled code. The tank and the deadline stay the store's; the fuel
// slice lives in the instance's fuel global.
class Instance final : public TierInstance {
 public:
  Instance(const Code& code, std::vector<Import> imports, StoreMeter& store);
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Result<> instantiate() override;
  int64_t slice() const override;
  void empty_slice() override;
  Result<Func> func(const std::string& name, const Signature& sig) const override;
  bool has_memory(const std::string& name) const override;
  Result<> call(Func f, const std::vector<uint64_t>& args, std::vector<uint64_t>* results) override;
  uint64_t memory_size() const override;
  Result<> read_memory(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const override;
  Result<> write_memory(uint64_t offset, const uint8_t* bytes, uint64_t length) override;

  // Answers the module's imports (called from the loaded code through the host table).
  int call_import(uint32_t index, const uint64_t* args, uint64_t* results);

 private:
  int refuel();
  uint32_t grow(uint32_t delta);

  const Code& code_;
  std::vector<Import> imports_;
  StoreMeter& store_;
  void* block_ = nullptr;     // frame counter header + instance
  void* instance_ = nullptr;
  bool instantiated_ = false;
  uint64_t* fuel_ = nullptr;
  uint32_t* stack_ = nullptr;  // room left on the guest's stack (the metering pass's)
  wasm_rt_memory_t* memory_ = nullptr;
  uint32_t host_nesting_ = 0;
  std::optional<StopKind> stop_;
  std::optional<std::string> nested_trap_;
  std::string host_message_;
};

// The store's instance of `module` on its loaded code, not yet instantiated.
std::unique_ptr<TierInstance> instance_of(const Code& code, const PreparedImpl& module, StoreMeter& store);

}  // namespace engine::compiled
