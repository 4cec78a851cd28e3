// The interpreter tier over wabt's interpreter.
//
// wabt's Store is not thread-safe and costs host functions and module objects to set up, so
// casts reuse "bundles": a wabt Store with the host functions created once and the modules linked
// into it cached. A cast takes a bundle for the life of its Store, so two casts never share one,
// and gives it back collected. Each thread keeps the bundle it last used: a bundle that moves
// between threads frees, on one thread, what was allocated in another thread's malloc arena, and
// those arena locks were most of what kept 8 threads casting no faster than one. Bundles of
// threads that end go to a shared pool, so the first cast on a new thread finds one ready.
#include "interpreted.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine_impl.h"

namespace engine::interpreted {

namespace wi = wabt::interp;

namespace {

using meter::kMaxPages;
using meter::kPageBytes;
constexpr size_t kLinkedCacheLimit = 64;
constexpr size_t kMaxHostNesting = 64;

wi::Value to_value(wabt::Type t, uint64_t bits) {
  return t == wabt::Type::I32 ? wi::Value::Make(static_cast<uint32_t>(bits)) : wi::Value::Make(bits);
}

uint64_t from_value(wabt::Type t, const wi::Value& v) {
  return t == wabt::Type::I32 ? v.Get<uint32_t>() : v.Get<uint64_t>();
}

wabt::Result trap(wi::Thread& th, wi::Trap::Ptr* out, const std::string& message) {
  *out = wi::Trap::New(th.store(), message);
  return wabt::Result::Error;
}

}  // namespace

struct Interpreted;

struct Bundle {
  wi::Store store{meter::sandbox_features()};
  std::vector<wi::HostFunc::Ptr> host;
  wi::HostFunc::Ptr refuel;
  wi::HostFunc::Ptr grow;
  wi::HostFunc::Ptr exhausted;
  std::unique_ptr<wi::Thread> thread;
  Interpreted* current = nullptr;  // the instance of the cast that holds the bundle
  struct Linked {
    wi::Module::Ptr module;
    wi::RefVec imports;
  };
  std::unordered_map<uint64_t, Linked> linked;

  explicit Bundle(LinkerImpl& linker);
  const Linked& link(const PreparedImpl& p);
  void retire();
};

// A store's instance on the interpreter.
struct Interpreted final : TierInstance {
  StoreMeter& store;
  const PreparedImpl& module;  // outlives the store
  std::unique_ptr<Bundle> bundle;
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;
  wi::Global::Ptr fuel_global;
  wi::Global::Ptr stack_global;
  // Interpreter threads of the calls in progress, innermost last: a host function that calls
  // back into the guest runs the callee on the thread that called it.
  std::vector<wi::Thread*> threads;
  std::optional<StopKind> stop;  // set by the refuel import when it stops the guest
  std::optional<std::string> nested_trap;  // a call from inside a host function trapped

  Interpreted(const PreparedImpl& module, StoreMeter& store);
  ~Interpreted() override;

  Result<> instantiate() override;
  Result<Func> func(const std::string& name, const Signature& sig) const override;
  bool has_memory(const std::string& name) const override;
  Result<> call(Func f, const std::vector<uint64_t>& args, std::vector<uint64_t>* results) override;
  uint64_t memory_size() const override { return memory ? memory->ByteSize() : 0; }
  Result<> read_memory(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const override;
  Result<> write_memory(uint64_t offset, const uint8_t* bytes, uint64_t length) override;
  int64_t slice() const override { return fuel_global ? fuel_global->UnsafeGet<int64_t>() : 0; }
  void empty_slice() override {
    if (fuel_global) fuel_global->UnsafeSet(wi::Value::Make(int64_t{0}));
  }
};

namespace {

// Keeps a host callback's interpreter thread reachable for nested calls.
struct ThreadScope {
  Interpreted* s;
  ThreadScope(Interpreted* s, wi::Thread& th) : s(s) { s->threads.push_back(&th); }
  ~ThreadScope() { s->threads.pop_back(); }
};

// The fuel global of the instance that is calling. A start function refuels before the store
// knows its instance: the store keeps the global from then on, so that what is left of the slice
// still counts as unused when that start function traps.
wi::Global* global_of(wi::Thread& th, Interpreted* s) {
  if (!s->fuel_global) {
    wi::Instance* inst = th.GetCallerInstance();
    s->fuel_global = th.store().UnsafeGet<wi::Global>(inst->globals()[s->module.info.fuel_global]);
  }
  return s->fuel_global.get();
}

}  // namespace

Bundle::Bundle(LinkerImpl& linker) {
  using VT = wi::ValueTypes;
  for (size_t i = 0; i < linker.entries.size(); ++i) {
    const HostEntry& e = linker.entries[i];
    VT params, results;
    for (ValType t : e.sig.params) params.push_back(wabt_type(t));
    for (ValType t : e.sig.results) results.push_back(wabt_type(t));
    const HostFn* fn = &e.fn;
    host.push_back(wi::HostFunc::New(
        store, wi::FuncType(params, results),
        [this, fn, params, results](wi::Thread& th, const wi::Values& p, wi::Values& r,
                                    wi::Trap::Ptr* out) -> wabt::Result {
          Interpreted* s = current;
          // Each host function that calls back into the guest nests the interpreter on the
          // native stack; bound it well below what a thread's stack holds.
          if (s->threads.size() >= kMaxHostNesting) return trap(th, out, "host calls nested too deeply");
          uint64_t args[8] = {};
          uint64_t res[8] = {};
          for (size_t k = 0; k < params.size(); ++k) args[k] = from_value(params[k], p[k]);
          std::optional<std::string> err;
          {
            ThreadScope scope(s, th);
            try {
              err = (*fn)(s->store.owner, args, res);
            } catch (...) {
              err = "host function threw";
            }
          }
          if (err) return trap(th, out, *err);
          // A call back into the guest that trapped left its frames on this interpreter thread:
          // the guest must not continue on it, whatever the host function made of the failure.
          if (s->nested_trap) return trap(th, out, *s->nested_trap);
          for (size_t k = 0; k < results.size(); ++k) r[k] = to_value(results[k], res[k]);
          return wabt::Result::Ok;
        }));
  }
  refuel = wi::HostFunc::New(
      store, wi::FuncType(VT{}, VT{}),
      [this](wi::Thread& th, const wi::Values&, wi::Values&, wi::Trap::Ptr* out) -> wabt::Result {
        Interpreted* s = current;
        wi::Global* g = global_of(th, s);
        const Result<int64_t> next = refill(s->store, g->UnsafeGet<int64_t>());
        if (!next) {
          s->stop = next.error().kind;
          if (next.error().kind == StopKind::OutOfFuel) g->UnsafeSet(wi::Value::Make(int64_t{0}));
          return trap(th, out, next.error().message);
        }
        g->UnsafeSet(wi::Value::Make(*next));
        return wabt::Result::Ok;
      });
  grow = wi::HostFunc::New(
      store, wi::FuncType(VT{wabt::Type::I32}, VT{wabt::Type::I32}),
      [this](wi::Thread& th, const wi::Values& p, wi::Values& r, wi::Trap::Ptr*) -> wabt::Result {
        Interpreted* s = current;
        wi::Instance* inst = th.GetCallerInstance();
        wi::Memory::Ptr mem = th.store().UnsafeGet<wi::Memory>(inst->memories()[0]);
        const uint64_t old_pages = mem->PageSize();
        const uint64_t desired = old_pages + p[0].Get<uint32_t>();
        bool ok = desired <= kMaxPages;
        if (ok && s->store.limiter) {
          ThreadScope scope(s, th);
          ok = s->store.limiter(old_pages * kPageBytes, desired * kPageBytes);
        }
        if (ok) ok = wabt::Succeeded(mem->Grow(p[0].Get<uint32_t>()));
        r[0] = wi::Value::Make(ok ? static_cast<uint32_t>(old_pages) : uint32_t{0xffffffff});
        return wabt::Result::Ok;
      });
  // The metering pass bounds the guest's stack well below the interpreter's own frame limit and
  // calls this when the bound is reached: the same trap as a deep recursion anywhere.
  exhausted = wi::HostFunc::New(
      store, wi::FuncType(VT{}, VT{}),
      [](wi::Thread& th, const wi::Values&, wi::Values&, wi::Trap::Ptr* out) -> wabt::Result {
        return trap(th, out, "call stack exhausted");
      });
  thread = std::make_unique<wi::Thread>(store);
}

const Bundle::Linked& Bundle::link(const PreparedImpl& p) {
  auto it = linked.find(p.id);
  if (it != linked.end()) return it->second;
  if (linked.size() >= kLinkedCacheLimit) linked.clear();  // modules of finished casts go
  Linked l;
  l.module = wi::Module::New(store, p.desc);
  for (uint32_t e : p.import_entries)
    l.imports.push_back(e == kRefuelEntry  ? refuel.ref()
                        : e == kGrowEntry  ? grow.ref()
                        : e == kStackEntry ? exhausted.ref()
                                           : host[e].ref());
  return linked.emplace(p.id, std::move(l)).first->second;
}

void Bundle::retire() {
  // Collected after every cast: the next cast on this thread then gets the same memory back,
  // still in this core's cache, instead of fresh lines from a batch of dead instances.
  // The interpreter thread can keep stale reference slots on its value stack (a failed
  // table.grow leaves one), which the collector would follow: collect without it.
  thread.reset();
  store.Collect();
  thread = std::make_unique<wi::Thread>(store);
}

namespace {

// The bundles this thread keeps, one per import table it cast on.
struct LocalBundles {
  struct Entry {
    const LinkerImpl* linker;           // identity, valid while `alive` has not expired
    std::weak_ptr<LinkerImpl> alive;
    std::unique_ptr<Bundle> bundle;     // empty while a cast of this thread uses it
  };
  std::vector<Entry> entries;

  Entry* find(const LinkerImpl* linker) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return e.alive.expired(); }),
                  entries.end());
    for (Entry& e : entries)
      if (e.linker == linker) return &e;
    return nullptr;
  }

  ~LocalBundles() {
    for (Entry& e : entries)
      if (auto linker = e.alive.lock(); linker && e.bundle) linker->bundles.give_shared(std::move(e.bundle));
  }
};

thread_local LocalBundles t_bundles;

}  // namespace

BundlePool::BundlePool() = default;
BundlePool::~BundlePool() = default;

std::unique_ptr<Bundle> BundlePool::take(LinkerImpl& linker) {
  if (LocalBundles::Entry* e = t_bundles.find(&linker); e && e->bundle) return std::move(e->bundle);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  return std::make_unique<Bundle>(linker);
}

void BundlePool::give(LinkerImpl& linker, std::unique_ptr<Bundle> bundle) {
  LocalBundles::Entry* e = t_bundles.find(&linker);
  if (!e) {
    t_bundles.entries.push_back({&linker, linker.weak_from_this(), nullptr});
    e = &t_bundles.entries.back();
  }
  if (!e->bundle) {
    e->bundle = std::move(bundle);
    return;
  }
  give_shared(std::move(bundle));  // a cast nested in another on this thread had its own
}

void BundlePool::give_shared(std::unique_ptr<Bundle> bundle) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(bundle));
}

Interpreted::Interpreted(const PreparedImpl& module, StoreMeter& store)
    : store(store), module(module), bundle(module.linker->bundles.take(*module.linker)) {
  bundle->current = this;
}

Interpreted::~Interpreted() {
  fuel_global.reset();
  stack_global.reset();
  memory.reset();
  instance.reset();
  bundle->current = nullptr;
  bundle->retire();
  module.linker->bundles.give(*module.linker, std::move(bundle));
}

Result<> Interpreted::instantiate() {
  const Bundle::Linked& l = bundle->link(module);
  wi::Trap::Ptr trapped;
  stop.reset();
  instance = wi::Instance::Instantiate(bundle->store, l.module.ref(), l.imports, &trapped);
  if (!instance || trapped) {
    instance.reset();
    return skerrow::fail(Failure{stop.value_or(StopKind::Other), trapped ? trapped->message() : "instantiation failed"});
  }
  wi::Store& ws = bundle->store;
  if (module.info.metered) {
    fuel_global = ws.UnsafeGet<wi::Global>(instance->globals()[module.info.fuel_global]);
    stack_global = ws.UnsafeGet<wi::Global>(instance->globals()[module.info.stack_global]);
  }
  if (!instance->memories().empty()) memory = ws.UnsafeGet<wi::Memory>(instance->memories()[0]);
  return {};
}

Result<Func> Interpreted::func(const std::string& name, const Signature& sig) const {
  if (!instance) {
    return skerrow::fail(Failure{StopKind::Other, "no instance"});
  }
  auto it = module.exports.find(name);
  if (it == module.exports.end() || !bundle->store.Is<wi::Func>(instance->exports()[it->second])) {
    return skerrow::fail(Failure{StopKind::Other, "failed to find function export `" + name + "`"});
  }
  wi::Func::Ptr f = bundle->store.UnsafeGet<wi::Func>(instance->exports()[it->second]);
  if (!same_types(sig.params, f->type().params) || !same_types(sig.results, f->type().results)) {
    return skerrow::fail(Failure{StopKind::Other, "type mismatch for function export `" + name + "`"});
  }
  return Func{it->second};
}

bool Interpreted::has_memory(const std::string& name) const {
  if (!instance) return false;
  auto it = module.exports.find(name);
  return it != module.exports.end() && bundle->store.Is<wi::Memory>(instance->exports()[it->second]);
}

Result<> Interpreted::call(Func f, const std::vector<uint64_t>& args, std::vector<uint64_t>* results) {
  if (!instance) return skerrow::fail(Failure{StopKind::Other, "no instance"});
  wi::Store& ws = bundle->store;
  wi::Func::Ptr fn = ws.UnsafeGet<wi::Func>(instance->exports()[f.index]);
  const wi::FuncType& type = fn->type();
  if (args.size() != type.params.size()) return skerrow::fail(Failure{StopKind::Other, "wrong number of arguments"});
  wi::Values params, out(type.results.size());
  for (size_t i = 0; i < args.size(); ++i) params.push_back(to_value(type.params[i], args[i]));
  const bool outermost = threads.empty();
  if (outermost) {
    stop.reset();
    nested_trap.reset();
    // Frames of a call that trapped never gave their room back.
    if (stack_global) stack_global->UnsafeSet(wi::Value::Make(meter::kStackBudget));
  }
  wi::Thread& th = outermost ? *bundle->thread : *threads.back();
  wi::Trap::Ptr trapped;
  // Func::Call can report Ok with the trap set (a call stack exhausted through call_indirect):
  // either one means the guest stopped, and its frames must not run on.
  const bool failed = wabt::Failed(fn->Call(th, params, out, &trapped));
  if (failed || trapped) {
    // A trapped interpreter thread keeps its frames: start the next call on a fresh one.
    if (outermost) bundle->thread = std::make_unique<wi::Thread>(ws);
    Failure failure{stop.value_or(StopKind::Other), trapped ? trapped->message() : "trap"};
    if (!outermost && !nested_trap) nested_trap = failure.message;
    return skerrow::fail(std::move(failure));
  }
  if (results) {
    results->clear();
    for (size_t i = 0; i < out.size(); ++i) results->push_back(from_value(type.results[i], out[i]));
  }
  return {};
}

Result<> Interpreted::read_memory(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const {
  if (auto inside = check_bounds(offset, length, memory_size()); !inside) return inside;
  const uint8_t* base = length ? memory->UnsafeData() + offset : nullptr;
  out->assign(base, base + length);
  return {};
}

Result<> Interpreted::write_memory(uint64_t offset, const uint8_t* bytes, uint64_t length) {
  if (auto inside = check_bounds(offset, length, memory_size()); !inside) return inside;
  if (length) std::copy(bytes, bytes + length, memory->UnsafeData() + offset);
  return {};
}

std::unique_ptr<TierInstance> instance_of(const PreparedImpl& module, StoreMeter& store) {
  return std::make_unique<Interpreted>(module, store);
}

}  // namespace engine::interpreted
