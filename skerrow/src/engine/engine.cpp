// The engine adapter over wabt's interpreter. See engine.h.
//
// wabt's Store is not thread-safe and costs host functions and module objects to set up, so
// casts reuse "bundles": a wabt Store with the host functions created once and the modules linked
// into it cached. A cast takes a bundle for the life of its Store, so two casts never share one,
// and gives it back collected. Each thread keeps the bundle it last used: a bundle that moves
// between threads frees, on one thread, what was allocated in another thread's malloc arena, and
// those arena locks were most of what kept 8 threads casting no faster than one. Bundles of
// threads that end go to a shared pool, so the first cast on a new thread finds one ready.
#include "skerrow/engine/engine.h"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

#include "compiled/compiled.h"
#include "skerrow/arith.h"
#include "skerrow/engine/meter.h"
#include "wabt/binary-reader.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace engine {
namespace meter {
wabt::Features sandbox_features();
}

namespace wi = wabt::interp;

namespace {

std::atomic<uint64_t> g_next_id{1};
using meter::kMaxPages;
using meter::kPageBytes;
constexpr size_t kLinkedCacheLimit = 64;
constexpr size_t kMaxHostNesting = 64;
constexpr size_t kTrimAfterBytes = 256 << 10;  // modules whose sealing takes tens of megabytes
constexpr uint32_t kRefuelEntry = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kGrowEntry = kRefuelEntry - 1;
constexpr uint32_t kStackEntry = kRefuelEntry - 2;

wabt::Type wabt_type(ValType t) { return t == ValType::I32 ? wabt::Type::I32 : wabt::Type::I64; }

bool same_types(const std::vector<ValType>& ours, const wi::ValueTypes& theirs) {
  if (ours.size() != theirs.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i)
    if (wabt_type(ours[i]) != theirs[i]) return false;
  return true;
}

wi::Value to_value(wabt::Type t, uint64_t bits) {
  return t == wabt::Type::I32 ? wi::Value::Make(static_cast<uint32_t>(bits)) : wi::Value::Make(bits);
}

uint64_t from_value(wabt::Type t, const wi::Value& v) {
  return t == wabt::Type::I32 ? v.Get<uint32_t>() : v.Get<uint64_t>();
}

}  // namespace

// ---------------------------------------------------------------- engine

// Every cast allocates a guest memory and frees it again at the end. With glibc's default
// thresholds the freed pages go back to the system (brk trims, madvise in thread arenas) and
// are faulted in again by the next cast; the trims also flush the TLBs of every core, so 8
// threads casting at once ran slower than one. Keeping freed memory of up to 64 MiB per arena,
// and serving guest memories up to 32 MiB from the heap, made casts ~10x faster on the main
// thread and let them scale. This is process-wide, hence once, when the first engine starts.
static void keep_freed_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

Engine::Engine(Config config) : config_(config), id_(g_next_id++) { keep_freed_memory(); }

namespace {

size_t parking_of_this_thread(size_t parkings) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % parkings;
}

}  // namespace

bool Engine::take_from_pool() {
  uint32_t cur = in_use_.load(std::memory_order_relaxed);
  while (cur < config_.pool_slots)
    if (in_use_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  return false;
}

bool Engine::unpark_one() {
  for (Parking& p : parkings_) {
    uint32_t parked = kParked;
    if (p.state.compare_exchange_strong(parked, kEmpty, std::memory_order_acq_rel)) {
      in_use_.fetch_sub(1, std::memory_order_acq_rel);
      return true;
    }
  }
  return false;
}

Engine::Slot Engine::try_take_slot() {
  Parking& mine = parkings_[parking_of_this_thread(kParkings)];
  uint32_t parked = kParked;
  if (mine.state.compare_exchange_strong(parked, kTaken, std::memory_order_acq_rel)) return {true, true};
  // The pool looks full while threads keep parked slots: take those back, a bounded number of
  // rounds (each round frees a slot that some cast gave back since).
  for (size_t round = 0; round <= kParkings; ++round) {
    if (take_from_pool()) return {true, false};
    if (!unpark_one()) break;
  }
  return {};
}

void Engine::give_back_slot(Slot slot) {
  Parking& mine = parkings_[parking_of_this_thread(kParkings)];
  if (slot.parked) {
    mine.state.store(kParked, std::memory_order_release);
    return;
  }
  uint32_t empty = kEmpty;
  if (mine.state.compare_exchange_strong(empty, kParked, std::memory_order_acq_rel)) return;
  in_use_.fetch_sub(1, std::memory_order_acq_rel);
}

uint32_t Engine::slots_in_use() const {
  uint32_t parked = 0;
  for (const Parking& p : parkings_) parked += p.state.load(std::memory_order_acquire) == kParked;
  const uint32_t all = in_use_.load(std::memory_order_acquire);
  return all > parked ? all - parked : 0;
}

// ---------------------------------------------------------------- import table

struct HostEntry {
  std::string module;
  std::string name;
  Signature sig;
  HostFn fn;
};

struct Bundle;

struct LinkerImpl : std::enable_shared_from_this<LinkerImpl> {
  std::shared_ptr<Engine> engine;
  std::vector<HostEntry> entries;
  std::atomic<bool> frozen{false};  // no more definitions once a module was linked

  std::mutex mu;
  std::vector<std::unique_ptr<Bundle>> idle;

  std::unique_ptr<Bundle> take();
  void give(std::unique_ptr<Bundle> b);
  void give_shared(std::unique_ptr<Bundle> b);
};

struct PreparedImpl {
  uint64_t id = 0;
  std::shared_ptr<LinkerImpl> linker;
  wi::ModuleDesc desc;
  std::vector<uint32_t> import_entries;  // per import: index into entries, or an injected one
  meter::Output info;                    // `wasm` moved out
  std::unordered_map<std::string, uint32_t> exports;  // name -> position in the instance's exports
  std::shared_ptr<compiled::Slot> compiled;           // native code, once built
};

struct StoreImpl {
  Store* owner = nullptr;
  std::shared_ptr<Engine> engine_owned;  // when the store was given shared ownership
  Engine* engine = nullptr;
  uint64_t tank = 0;
  uint64_t deadline = std::numeric_limits<uint64_t>::max();
  Store::MemoryLimiter limiter;

  const Prepared* module = nullptr;  // outlives the store
  std::unique_ptr<Bundle> bundle;
  Engine::Slot slot;
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;
  wi::Global::Ptr fuel_global;
  wi::Global::Ptr stack_global;
  // Interpreter threads of the calls in progress, innermost last: a host function that calls
  // back into the guest runs the callee on the thread that called it.
  std::vector<wi::Thread*> threads;
  std::optional<StopKind> stop;  // set by the refuel import when it stops the guest
  std::optional<std::string> nested_trap;  // a call from inside a host function trapped
  std::unique_ptr<compiled::Instance> compiled;  // set when the instance runs on compiled code
  Tier tier = Tier::None;

  int64_t slice() const {
    if (compiled) return compiled->slice();
    return fuel_global ? fuel_global->UnsafeGet<int64_t>() : 0;
  }
};

struct Bundle {
  wi::Store store{meter::sandbox_features()};
  std::vector<wi::HostFunc::Ptr> host;
  wi::HostFunc::Ptr refuel;
  wi::HostFunc::Ptr grow;
  wi::HostFunc::Ptr exhausted;
  std::unique_ptr<wi::Thread> thread;
  StoreImpl* current = nullptr;
  struct Linked {
    wi::Module::Ptr module;
    wi::RefVec imports;
  };
  std::unordered_map<uint64_t, Linked> linked;


  explicit Bundle(LinkerImpl& linker);
  const Linked& link(const PreparedImpl& p);
  void retire();
};

namespace {

// Keeps a host callback's interpreter thread reachable for nested calls.
struct ThreadScope {
  StoreImpl* s;
  ThreadScope(StoreImpl* s, wi::Thread& th) : s(s) { s->threads.push_back(&th); }
  ~ThreadScope() { s->threads.pop_back(); }
};

wabt::Result trap(wi::Thread& th, wi::Trap::Ptr* out, const std::string& message) {
  *out = wi::Trap::New(th.store(), message);
  return wabt::Result::Error;
}

// The fuel global of the instance that is calling. A start function refuels before the store
// knows its instance: the store keeps the global from then on, so that what is left of the slice
// still counts as unused when that start function traps.
wi::Global* global_of(wi::Thread& th, StoreImpl* s) {
  if (!s->fuel_global) {
    wi::Instance* inst = th.GetCallerInstance();
    s->fuel_global = th.store().UnsafeGet<wi::Global>(inst->globals()[s->module->impl().info.fuel_global]);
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
          StoreImpl* s = current;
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
              err = (*fn)(*s->owner, args, res);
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
        StoreImpl* s = current;
        wi::Global* g = global_of(th, s);
        const int64_t cur = g->UnsafeGet<int64_t>();
        if (s->engine->epoch() >= s->deadline) {
          s->stop = StopKind::Interrupt;
          return trap(th, out, "interrupt");
        }
        const uint64_t need = cur < 0 ? static_cast<uint64_t>(-(cur + 1)) + 1 : 0;
        if (s->tank < need) {
          s->stop = StopKind::OutOfFuel;
          s->tank = 0;
          g->UnsafeSet(wi::Value::Make(int64_t{0}));
          return trap(th, out, "all fuel consumed by WebAssembly");
        }
        const uint64_t grant = std::min(std::max(s->engine->config().fuel_slice, need), s->tank);
        s->tank -= grant;
        // cur + grant fits: grant is at most the tank, cur is at least -need
        g->UnsafeSet(wi::Value::Make(static_cast<int64_t>(static_cast<uint64_t>(cur) + grant)));
        return wabt::Result::Ok;
      });
  grow = wi::HostFunc::New(
      store, wi::FuncType(VT{wabt::Type::I32}, VT{wabt::Type::I32}),
      [this](wi::Thread& th, const wi::Values& p, wi::Values& r, wi::Trap::Ptr*) -> wabt::Result {
        StoreImpl* s = current;
        wi::Instance* inst = th.GetCallerInstance();
        wi::Memory::Ptr mem = th.store().UnsafeGet<wi::Memory>(inst->memories()[0]);
        const uint64_t old_pages = mem->PageSize();
        const uint64_t desired = old_pages + p[0].Get<uint32_t>();
        bool ok = desired <= kMaxPages;
        if (ok && s->limiter) {
          ThreadScope scope(s, th);
          ok = s->limiter(old_pages * kPageBytes, desired * kPageBytes);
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
      if (auto linker = e.alive.lock(); linker && e.bundle) linker->give_shared(std::move(e.bundle));
  }
};

thread_local LocalBundles t_bundles;

}  // namespace

std::unique_ptr<Bundle> LinkerImpl::take() {
  if (LocalBundles::Entry* e = t_bundles.find(this); e && e->bundle) return std::move(e->bundle);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!idle.empty()) {
      auto b = std::move(idle.back());
      idle.pop_back();
      return b;
    }
  }
  return std::make_unique<Bundle>(*this);
}

void LinkerImpl::give(std::unique_ptr<Bundle> b) {
  LocalBundles::Entry* e = t_bundles.find(this);
  if (!e) {
    t_bundles.entries.push_back({this, weak_from_this(), nullptr});
    e = &t_bundles.entries.back();
  }
  if (!e->bundle) {
    e->bundle = std::move(b);
    return;
  }
  give_shared(std::move(b));  // a cast nested in another on this thread had its own
}

void LinkerImpl::give_shared(std::unique_ptr<Bundle> b) {
  std::lock_guard<std::mutex> lock(mu);
  idle.push_back(std::move(b));
}

Linker::Linker(std::shared_ptr<Engine> engine) : impl_(std::make_shared<LinkerImpl>()) {
  impl_->engine = std::move(engine);
}
Linker::~Linker() = default;

const std::shared_ptr<Engine>& Linker::engine() const { return impl_->engine; }

Result<> Linker::define(const std::string& module, const std::string& name,
                                      Signature sig, HostFn fn) {
  if (impl_->frozen) return skerrow::fail(Failure{StopKind::Other, "the import table is already in use"});
  if (module == meter::kModule)
    return skerrow::fail(Failure{StopKind::Other, "the module name " + module + " is reserved"});
  if (sig.params.size() > 8 || sig.results.size() > 8)
    return skerrow::fail(Failure{StopKind::Other, "host functions take at most 8 parameters and results"});
  for (const HostEntry& e : impl_->entries)
    if (e.module == module && e.name == name)
      return skerrow::fail(Failure{StopKind::Other, "import `" + module + "::" + name + "` is defined twice"});
  impl_->entries.push_back({module, name, std::move(sig), std::move(fn)});
  return {};
}

// ---------------------------------------------------------------- compiled modules

Prepared::Prepared(std::unique_ptr<PreparedImpl> impl) : impl_(std::move(impl)) {}
Prepared::~Prepared() = default;
uint64_t Prepared::engine_id() const { return impl_->linker->engine->id(); }

Result<std::shared_ptr<const Prepared>> Prepared::compile(const Linker& linker,
                                                          const std::vector<uint8_t>& bytes, Metering metering) {
  const Config& cfg = linker.engine()->config();
  auto p = std::make_unique<PreparedImpl>();
  p->id = g_next_id++;
  p->linker = linker.impl_;
  meter::Options opts;
  opts.fuel = metering == Metering::On;
  opts.max_memory_pages = std::min<uint64_t>(cfg.max_memory_bytes / kPageBytes, kMaxPages);
  opts.max_table_elements = cfg.max_table_elements;
  std::string text;
  bool ok = false;
  try {
    ok = meter::instrument(bytes, opts, &p->info, &text);
  } catch (const std::bad_alloc&) {
    text = "module needs more memory than is available";
  }
  // The pass freed up to a few hundred megabytes of IR in this thread's arena, where they stay
  // resident; the compiled tier's worker allocates in another arena. Hand them back now.
  if (bytes.size() >= kTrimAfterBytes) malloc_trim(0);
  if (!ok) {
    return skerrow::fail(Failure{StopKind::Other, text});
  }
  std::vector<uint8_t> wasm = std::move(p->info.wasm);
  p->info.wasm.clear();
  wabt::Errors errors;
  wabt::ReadBinaryOptions ropts(meter::sandbox_features(), nullptr, false, true, false);
  bool read = false;
  try {
    read = wabt::Succeeded(wi::ReadBinaryInterp("module.wasm", wasm.data(), wasm.size(), ropts, &errors, &p->desc));
  } catch (const std::bad_alloc&) {
    errors.emplace_back(wabt::ErrorLevel::Error, wabt::Location(), "module needs more memory than is available");
  }
  if (!read) {
    return skerrow::fail(Failure{StopKind::Other, wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary)});
  }
  // Pre-link: every import names a host function of the table with its exact signature.
  linker.impl_->frozen = true;
  const auto& entries = linker.impl_->entries;
  for (const wi::ImportDesc& im : p->desc.imports) {
    const std::string qualified = "`" + im.type.module + "::" + im.type.name + "`";
    if (im.type.module == meter::kModule) {
      p->import_entries.push_back(im.type.name == meter::kRefuel       ? kRefuelEntry
                                  : im.type.name == meter::kMemoryGrow ? kGrowEntry
                                                                       : kStackEntry);
      continue;
    }
    auto* ftype = wabt::dyn_cast<wi::FuncType>(im.type.type.get());
    auto e = std::find_if(entries.begin(), entries.end(), [&](const HostEntry& h) {
      return h.module == im.type.module && h.name == im.type.name;
    });
    if (e == entries.end() || !ftype) {
      return skerrow::fail(Failure{StopKind::Other, "unknown import: " + qualified + " has not been defined"});
    }
    if (!same_types(e->sig.params, ftype->params) || !same_types(e->sig.results, ftype->results)) {
      return skerrow::fail(Failure{StopKind::Other, "incompatible import type for " + qualified});
    }
    p->import_entries.push_back(static_cast<uint32_t>(e - entries.begin()));
  }
  for (uint32_t i = 0; i < p->desc.exports.size(); ++i) p->exports[p->desc.exports[i].type.name] = i;
  p->compiled = compiled::request(cfg.compiled, std::move(wasm), p->info.metered, p->info.fuel_global, p->info.stack_global);
  return std::shared_ptr<const Prepared>(std::make_shared<const Prepared>(std::move(p)));
}

std::shared_ptr<compiled::Slot> compiled::slot_of(const Prepared& module) { return module.impl().compiled; }

// ---------------------------------------------------------------- stores

Store::Store(std::shared_ptr<Engine> engine) : Store(*engine) {
  impl_->engine_owned = std::move(engine);
}

Store::Store(Engine& engine) : impl_(std::make_unique<StoreImpl>()) {
  impl_->owner = this;
  impl_->engine = &engine;
}

Store::~Store() {
  StoreImpl& s = *impl_;
  s.fuel_global.reset();
  s.stack_global.reset();
  s.memory.reset();
  s.instance.reset();
  if (s.bundle) {
    s.bundle->current = nullptr;
    s.bundle->retire();
    s.module->impl().linker->give(std::move(s.bundle));
  }
  if (s.slot.held) s.engine->give_back_slot(s.slot);
}

Engine& Store::engine() const { return *impl_->engine; }
Tier Store::tier() const { return impl_->tier; }

uint64_t Store::fuel() const {
  const int64_t slice = impl_->slice();
  const uint64_t left = slice > 0 ? static_cast<uint64_t>(slice) : 0;
  const uint64_t tank = impl_->tank;
  return skerrow::arith::sat_add(tank, left);
}

void Store::set_fuel(uint64_t fuel) {
  // The guest's slice is emptied: it already paid for the code it is running, and the next
  // charge refills from the new tank. Fuel left is then exactly `fuel`.
  impl_->tank = fuel;
  if (impl_->compiled) impl_->compiled->empty_slice();
  if (impl_->fuel_global) impl_->fuel_global->UnsafeSet(wi::Value::Make(int64_t{0}));
}

void Store::set_epoch_deadline(uint64_t delta) {
  const uint64_t now = impl_->engine->epoch();
  impl_->deadline = skerrow::arith::sat_add(now, delta);
}

void Store::set_memory_limiter(MemoryLimiter limiter) { impl_->limiter = std::move(limiter); }

Result<> Store::instantiate(const std::shared_ptr<const Prepared>& module) {
  StoreImpl& s = *impl_;
  if (s.module) return skerrow::fail(Failure{StopKind::Other, "the store already holds an instance"});
  if (module->engine_id() != s.engine->id())
    return skerrow::fail(Failure{StopKind::Other, "the module was compiled by another engine"});
  s.slot = s.engine->try_take_slot();
  if (!s.slot.held)
    return skerrow::fail(Failure{StopKind::NoSlot, "maximum concurrent instance limit of " +
                                         std::to_string(s.engine->config().pool_slots) + " reached"});
  s.module = module.get();
  const PreparedImpl& p = module->impl();
  if (p.info.has_memory) {
    const uint64_t pages = p.info.memory_initial_pages;
    bool ok = pages <= kMaxPages;
    if (ok && s.limiter) ok = s.limiter(0, pages * kPageBytes);
    if (!ok)
      return skerrow::fail(Failure{StopKind::Other,
                     "memory minimum size of " + std::to_string(pages) + " pages exceeds memory limits"});
  }
  // Zeroing memory and initialising tables and segments is work the guest asked for: it is paid
  // from the tank before it is done.
  if (p.info.metered) {
    if (s.tank < p.info.instantiation_fuel) {
      s.tank = 0;
      return skerrow::fail(Failure{StopKind::OutOfFuel, "all fuel consumed by WebAssembly"});
    }
    s.tank -= p.info.instantiation_fuel;
  }
  if (const compiled::Code* code = p.compiled ? p.compiled->code() : nullptr) {
    std::vector<compiled::Import> imports;
    for (uint32_t e : p.import_entries)
      imports.push_back(e == kRefuelEntry  ? compiled::Import{compiled::Import::Kind::Refuel, nullptr}
                        : e == kGrowEntry  ? compiled::Import{compiled::Import::Kind::MemoryGrow, nullptr}
                        : e == kStackEntry ? compiled::Import{compiled::Import::Kind::StackExhausted, nullptr}
                                           : compiled::Import{compiled::Import::Kind::Host, &p.linker->entries[e].fn});
    s.compiled = std::make_unique<compiled::Instance>(*code, *this, std::move(imports), &s.tank, &s.deadline,
                                                      &s.limiter, s.engine->config().fuel_slice);
    s.tier = Tier::Compiled;
    compiled::count_instance(true);
    return s.compiled->instantiate();
  }
  s.tier = Tier::Interpreter;
  compiled::count_instance(false);
  s.bundle = p.linker->take();
  s.bundle->current = &s;
  const Bundle::Linked& l = s.bundle->link(p);
  wi::Trap::Ptr trap;
  s.stop.reset();
  s.instance = wi::Instance::Instantiate(s.bundle->store, l.module.ref(), l.imports, &trap);
  if (!s.instance || trap) {
    s.instance.reset();
    return skerrow::fail(Failure{s.stop.value_or(StopKind::Other), trap ? trap->message() : "instantiation failed"});
  }
  wi::Store& ws = s.bundle->store;
  if (p.info.metered) {
    s.fuel_global = ws.UnsafeGet<wi::Global>(s.instance->globals()[p.info.fuel_global]);
    s.stack_global = ws.UnsafeGet<wi::Global>(s.instance->globals()[p.info.stack_global]);
  }
  if (!s.instance->memories().empty()) s.memory = ws.UnsafeGet<wi::Memory>(s.instance->memories()[0]);
  return {};
}

Result<Func> Store::func(const std::string& name, const Signature& sig) const {
  const StoreImpl& s = *impl_;
  if (s.compiled) return s.compiled->func(name, sig);
  if (!s.instance) {
    return skerrow::fail(Failure{StopKind::Other, "no instance"});
  }
  const auto& exports = s.module->impl().exports;
  auto it = exports.find(name);
  if (it == exports.end() || !s.bundle->store.Is<wi::Func>(s.instance->exports()[it->second])) {
    return skerrow::fail(Failure{StopKind::Other, "failed to find function export `" + name + "`"});
  }
  wi::Func::Ptr f = s.bundle->store.UnsafeGet<wi::Func>(s.instance->exports()[it->second]);
  if (!same_types(sig.params, f->type().params) || !same_types(sig.results, f->type().results)) {
    return skerrow::fail(Failure{StopKind::Other, "type mismatch for function export `" + name + "`"});
  }
  return Func{it->second};
}

bool Store::has_memory(const std::string& name) const {
  const StoreImpl& s = *impl_;
  if (s.compiled) return s.compiled->has_memory(name);
  if (!s.instance) return false;
  const auto& exports = s.module->impl().exports;
  auto it = exports.find(name);
  return it != exports.end() && s.bundle->store.Is<wi::Memory>(s.instance->exports()[it->second]);
}

Result<> Store::call(Func f, const std::vector<uint64_t>& args, std::vector<uint64_t>* results) {
  StoreImpl& s = *impl_;
  if (s.compiled) return s.compiled->call(f, args, results);
  if (!s.instance) return skerrow::fail(Failure{StopKind::Other, "no instance"});
  wi::Store& ws = s.bundle->store;
  wi::Func::Ptr fn = ws.UnsafeGet<wi::Func>(s.instance->exports()[f.index]);
  const wi::FuncType& type = fn->type();
  if (args.size() != type.params.size()) return skerrow::fail(Failure{StopKind::Other, "wrong number of arguments"});
  wi::Values params, out(type.results.size());
  for (size_t i = 0; i < args.size(); ++i) params.push_back(to_value(type.params[i], args[i]));
  const bool outermost = s.threads.empty();
  if (outermost) {
    s.stop.reset();
    s.nested_trap.reset();
    // Frames of a call that trapped never gave their room back.
    if (s.stack_global) s.stack_global->UnsafeSet(wi::Value::Make(meter::kStackBudget));
  }
  wi::Thread& th = outermost ? *s.bundle->thread : *s.threads.back();
  wi::Trap::Ptr trap;
  // Func::Call can report Ok with the trap set (a call stack exhausted through call_indirect):
  // either one means the guest stopped, and its frames must not run on.
  const bool failed = wabt::Failed(fn->Call(th, params, out, &trap));
  if (failed || trap) {
    // A trapped interpreter thread keeps its frames: start the next call on a fresh one.
    if (outermost) s.bundle->thread = std::make_unique<wi::Thread>(ws);
    Failure failure{s.stop.value_or(StopKind::Other), trap ? trap->message() : "trap"};
    if (!outermost && !s.nested_trap) s.nested_trap = failure.message;
    return skerrow::fail(std::move(failure));
  }
  if (results) {
    results->clear();
    for (size_t i = 0; i < out.size(); ++i) results->push_back(from_value(type.results[i], out[i]));
  }
  return {};
}

uint64_t Store::memory_size() const {
  if (impl_->compiled) return impl_->compiled->memory_size();
  return impl_->memory ? impl_->memory->ByteSize() : 0;
}

Result<> Store::read_memory(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const {
  if (impl_->compiled) return impl_->compiled->read_memory(offset, length, out);
  const uint64_t size = memory_size();
  if (offset > size || length > size - offset)
    return skerrow::fail(Failure{StopKind::Other, "out of bounds memory access"});
  const uint8_t* base = length ? impl_->memory->UnsafeData() + offset : nullptr;
  out->assign(base, base + length);
  return {};
}

Result<> Store::write_memory(uint64_t offset, const uint8_t* bytes, uint64_t length) {
  if (impl_->compiled) return impl_->compiled->write_memory(offset, bytes, length);
  const uint64_t size = memory_size();
  if (offset > size || length > size - offset)
    return skerrow::fail(Failure{StopKind::Other, "out of bounds memory access"});
  if (length) std::copy(bytes, bytes + length, impl_->memory->UnsafeData() + offset);
  return {};
}

}  // namespace engine
