// A store's instance on compiled code: the same metering (refuel from the store's tank, epoch
// deadline at every refuel, memory growth through the limiter), traps and texts as the
// interpreter's.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "../engine_impl.h"
#include "compiled.h"
#include "guest_runtime.h"
#include "skerrow/engine/meter.h"

namespace engine::compiled {

namespace {

using meter::kMaxPages;
using meter::kPageBytes;
constexpr uint32_t kMaxHostNesting = 64;
// Room before the instance for its frame counter, keeping the instance cache-line aligned.
constexpr size_t kHeader = 64;

const char* trap_text(uint32_t code) {
  switch (code) {
    case WASM_RT_TRAP_OOB: return "out of bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW: return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO: return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION: return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE: return "unreachable executed";
    case WASM_RT_TRAP_CALL_INDIRECT: return "indirect call to a missing or mistyped table element";
    case WASM_RT_TRAP_EXHAUSTION: return "call stack exhausted";
    case WASM_RT_TRAP_TABLE_OOB: return "out of bounds table access";
    case WASM_RT_TRAP_UNDEFINED_ELEMENT: return "undefined table index";
    case WASM_RT_TRAP_UNINITIALIZED_ELEMENT: return "uninitialized table element";
    case WASM_RT_TRAP_INDIRECT_CALL_SIGNATURE: return "indirect call signature mismatch";
    default: return "trap";
  }
}

struct InstantiateArgs {
  const sk_module_api* api;
  void* instance;
  void* ctx;
};

struct CallArgs {
  void (*fn)(void*, const uint64_t*, uint64_t*);
  void* instance;
  const uint64_t* args;
  uint64_t* results;
};

}  // namespace

int answer_import(void* ctx, uint32_t index, const uint64_t* args, uint64_t* results) {
  return static_cast<Instance*>(ctx)->call_import(index, args, results);
}

Instance::Instance(const Code& code, std::vector<Import> imports, StoreMeter& store)
    : code_(code), imports_(std::move(imports)), store_(store) {}

Instance::~Instance() {
  if (instantiated_) code_.api->release(instance_);
  std::free(block_);
}

Result<> Instance::instantiate() {
  const size_t size = (kHeader + code_.api->instance_size + 63) / 64 * 64;
  block_ = std::aligned_alloc(64, size);
  if (!block_) return skerrow::fail(Failure{StopKind::Other, "out of memory"});
  std::memset(block_, 0, size);
  instance_ = static_cast<uint8_t*>(block_) + kHeader;
  SK_FRAME_COUNTER(instance_).limit = frame_limit();
  // The generated instantiate runs the start function, which refuels, grows memory and calls
  // the host like any export: the fuel slice, the stack room and memory 0 must be reachable
  // before it runs. They are fields of the instance, so their addresses are known already.
  if (code_.api->fuel) fuel_ = code_.api->fuel(instance_);
  if (code_.api->stack) stack_ = code_.api->stack(instance_);
  if (code_.api->memory) memory_ = code_.api->memory(instance_);
  InstantiateArgs a{code_.api, instance_, this};
  stop_.reset();
  const uint32_t trapped = run_scoped(
      [](void* p) {
        auto* a = static_cast<InstantiateArgs*>(p);
        a->api->instantiate(a->instance, a->ctx);
      },
      &a);
  if (trapped) {
    // A module whose start function trapped is no instance: what instantiation allocated goes
    // now, and nothing can be called. The fuel slice stays readable (it lives in the block), so
    // the fuel used counts only what the guest burned.
    code_.api->release(instance_);
    stack_ = nullptr;
    memory_ = nullptr;
    return skerrow::fail(Failure{stop_.value_or(StopKind::Other), trapped == SK_TRAP_HOST ? host_message_ : trap_text(trapped)});
  }
  instantiated_ = true;
  return {};
}

int64_t Instance::slice() const { return fuel_ ? static_cast<int64_t>(*fuel_) : 0; }

void Instance::empty_slice() {
  if (fuel_) *fuel_ = 0;
}

Result<Func> Instance::func(const std::string& name, const Signature& sig) const {
  if (!instantiated_) {
    return skerrow::fail(Failure{StopKind::Other, "no instance"});
  }
  const auto& exports = code_.exports;
  for (uint32_t i = 0; i < exports.size(); ++i) {
    if (exports[i].name != name) continue;
    if (exports[i].kind != ExportInfo::Kind::Func) break;
    if (!exports[i].callable || exports[i].params != sig.params || exports[i].results != sig.results) {
      return skerrow::fail(Failure{StopKind::Other, "type mismatch for function export `" + name + "`"});
    }
    return Func{i};
  }
  return skerrow::fail(Failure{StopKind::Other, "failed to find function export `" + name + "`"});
}

bool Instance::has_memory(const std::string& name) const {
  if (!instantiated_) return false;
  for (const ExportInfo& e : code_.exports)
    if (e.name == name) return e.kind == ExportInfo::Kind::Memory;
  return false;
}

Result<> Instance::call(Func f, const std::vector<uint64_t>& args, std::vector<uint64_t>* results) {
  if (!instantiated_) return skerrow::fail(Failure{StopKind::Other, "no instance"});
  if (f.index >= code_.exports.size() || !code_.exports[f.index].callable)
    return skerrow::fail(Failure{StopKind::Other, "no such function"});
  const ExportInfo& e = code_.exports[f.index];
  if (args.size() != e.params.size()) return skerrow::fail(Failure{StopKind::Other, "wrong number of arguments"});
  const bool outermost = host_nesting_ == 0;
  if (outermost) {
    stop_.reset();
    nested_trap_.reset();
    SK_FRAME_COUNTER(instance_).limit = frame_limit();
    // Frames of a call that trapped never gave their room back.
    if (stack_) *stack_ = meter::kStackBudget;
  }
  uint64_t in[16];
  std::vector<uint64_t> in_heap;
  uint64_t* argv = in;
  if (args.size() > 16) {
    in_heap = args;
    argv = in_heap.data();
  } else {
    std::copy(args.begin(), args.end(), in);
  }
  for (size_t i = 0; i < e.params.size(); ++i)
    if (e.params[i] == ValType::I32) argv[i] = static_cast<uint32_t>(argv[i]);
  uint64_t out[2] = {0, 0};
  const uint32_t depth = SK_FRAME_COUNTER(instance_).depth;
  CallArgs a{code_.api->exports[f.index].call, instance_, argv, out};
  const uint32_t trapped = run_scoped(
      [](void* p) {
        auto* a = static_cast<CallArgs*>(p);
        a->fn(a->instance, a->args, a->results);
      },
      &a);
  if (trapped) {
    // The frames the trap unwound never counted themselves out.
    SK_FRAME_COUNTER(instance_).depth = depth;
    Failure failure{stop_.value_or(StopKind::Other), trapped == SK_TRAP_HOST ? host_message_ : trap_text(trapped)};
    if (!outermost && !nested_trap_) nested_trap_ = failure.message;
    return skerrow::fail(std::move(failure));
  }
  if (results) {
    results->clear();
    if (!e.results.empty())
      results->push_back(e.results[0] == ValType::I32 ? static_cast<uint32_t>(out[0]) : out[0]);
  }
  return {};
}

uint64_t Instance::memory_size() const { return memory_ ? memory_->size : 0; }

Result<> Instance::read_memory(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const {
  if (auto inside = check_bounds(offset, length, memory_size()); !inside) return inside;
  const uint8_t* base = length ? memory_->data + offset : nullptr;
  out->assign(base, base + length);
  return {};
}

Result<> Instance::write_memory(uint64_t offset, const uint8_t* bytes, uint64_t length) {
  if (auto inside = check_bounds(offset, length, memory_size()); !inside) return inside;
  if (length) std::memcpy(memory_->data + offset, bytes, length);
  return {};
}

int Instance::call_import(uint32_t index, const uint64_t* args, uint64_t* results) {
  if (index >= imports_.size()) {
    host_message_ = "unknown import";
    return 1;
  }
  const Import& im = imports_[index];
  switch (im.kind) {
    case Import::Kind::Refuel: return refuel();
    case Import::Kind::MemoryGrow: results[0] = grow(static_cast<uint32_t>(args[0])); return 0;
    case Import::Kind::StackExhausted: host_message_ = "call stack exhausted"; return 1;
    case Import::Kind::Host: break;
  }
  // Each host function that calls back into the guest nests guest frames on the native stack.
  if (host_nesting_ >= kMaxHostNesting) {
    host_message_ = "host calls nested too deeply";
    return 1;
  }
  std::optional<std::string> err;
  ++host_nesting_;
  try {
    err = (*im.fn)(store_.owner, args, results);
  } catch (...) {
    err = "host function threw";
  }
  --host_nesting_;
  if (err) {
    host_message_ = std::move(*err);
    return 1;
  }
  // A call back into the guest that trapped: the guest must not continue, whatever the host
  // function made of the failure.
  if (nested_trap_) {
    host_message_ = *nested_trap_;
    return 1;
  }
  return 0;
}

int Instance::refuel() {
  const Result<int64_t> next = refill(store_, static_cast<int64_t>(*fuel_));
  if (!next) {
    stop_ = next.error().kind;
    if (next.error().kind == StopKind::OutOfFuel) *fuel_ = 0;
    host_message_ = next.error().message;
    return 1;
  }
  *fuel_ = static_cast<uint64_t>(*next);
  return 0;
}

uint32_t Instance::grow(uint32_t delta) {
  if (!memory_) return 0xffffffffu;
  const uint64_t old_pages = memory_->pages;
  const uint64_t desired = old_pages + delta;
  bool ok = desired <= kMaxPages;
  if (ok && store_.limiter) ok = store_.limiter(old_pages * kPageBytes, desired * kPageBytes);
  if (ok) ok = host_api().grow_memory(memory_, delta) != 0xffffffffu;
  return ok ? static_cast<uint32_t>(old_pages) : 0xffffffffu;
}

std::unique_ptr<TierInstance> instance_of(const Code& code, const PreparedImpl& module, StoreMeter& store) {
  std::vector<Import> imports;
  for (uint32_t e : module.import_entries)
    imports.push_back(e == kRefuelEntry  ? Import{Import::Kind::Refuel, nullptr}
                      : e == kGrowEntry  ? Import{Import::Kind::MemoryGrow, nullptr}
                      : e == kStackEntry ? Import{Import::Kind::StackExhausted, nullptr}
                                         : Import{Import::Kind::Host, &module.linker->entries[e].fn});
  return std::make_unique<Instance>(code, std::move(imports), store);
}

}  // namespace engine::compiled
