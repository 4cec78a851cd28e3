// The engine adapter: the engine's instance slots, the import table, compiling a module (metering,
// validation, pre-linking, queueing its compiled code) and the stores, whose instance runs on the
// tier chosen when it is instantiated (tier.h). See engine.h.
#include "skerrow/engine/engine.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "compiled/compiled.h"
#include "engine_impl.h"
#include "interpreted.h"
#include "skerrow/arith.h"
#include "skerrow/engine/meter.h"
#include "tier.h"
#include "wabt/binary-reader.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"

namespace engine {

namespace wi = wabt::interp;

namespace {

std::atomic<uint64_t> g_next_id{1};
using meter::kMaxPages;
using meter::kPageBytes;
constexpr size_t kTrimAfterBytes = 256 << 10;  // modules whose sealing takes tens of megabytes

// An import's name goes into the error and from there into the log; a name of megabytes is shown
// by its start and its length, cut before a UTF-8 continuation byte so the text stays valid.
std::string quoted_import(const std::string& module, const std::string& name) {
  constexpr size_t kShown = 200;
  std::string whole = module + "::" + name;
  if (whole.size() <= kShown) return "`" + whole + "`";
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
  return "`" + whole.substr(0, cut) + "…` (" + std::to_string(whole.size()) + " bytes)";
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
  skerrow::Result<meter::Output, std::string> metered =
      skerrow::fail(std::string("module needs more memory than is available"));
  try {
    metered = meter::instrument(bytes, opts);
  } catch (const std::bad_alloc&) {
    // `metered` still holds the refusal it started with
  }
  // The pass freed up to a few hundred megabytes of IR in this thread's arena, where they stay
  // resident; the compiled tier's worker allocates in another arena. Hand them back now.
  if (bytes.size() >= kTrimAfterBytes) malloc_trim(0);
  if (!metered) {
    return skerrow::fail(Failure{StopKind::Other, std::move(metered).error()});
  }
  p->info = std::move(metered).value();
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
    const std::string qualified = quoted_import(im.type.module, im.type.name);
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

struct StoreImpl {
  std::shared_ptr<Engine> engine_owned;  // when the store was given shared ownership
  StoreMeter meter;
  const Prepared* module = nullptr;  // outlives the store
  Engine::Slot slot;
  std::unique_ptr<TierInstance> instance;  // on the tier chosen at instantiation
  Tier tier = Tier::None;

  StoreImpl(Store& owner, Engine& engine) : meter{owner, engine} {}
};

Store::Store(std::shared_ptr<Engine> engine) : Store(*engine) {
  impl_->engine_owned = std::move(engine);
}

Store::Store(Engine& engine) : impl_(std::make_unique<StoreImpl>(*this, engine)) {}

Store::~Store() {
  impl_->instance.reset();
  if (impl_->slot.held) impl_->meter.engine.give_back_slot(impl_->slot);
}

Engine& Store::engine() const { return impl_->meter.engine; }
Tier Store::tier() const { return impl_->tier; }

uint64_t Store::fuel() const {
  const int64_t slice = impl_->instance ? impl_->instance->slice() : 0;
  const uint64_t left = slice > 0 ? static_cast<uint64_t>(slice) : 0;
  return skerrow::arith::sat_add(impl_->meter.tank, left);
}

void Store::set_fuel(uint64_t fuel) {
  // The guest's slice is emptied: it already paid for the code it is running, and the next
  // charge refills from the new tank. Fuel left is then exactly `fuel`.
  impl_->meter.tank = fuel;
  if (impl_->instance) impl_->instance->empty_slice();
}

void Store::set_epoch_deadline(uint64_t delta) {
  const uint64_t now = impl_->meter.engine.epoch();
  impl_->meter.deadline = skerrow::arith::sat_add(now, delta);
}

void Store::set_memory_limiter(MemoryLimiter limiter) { impl_->meter.limiter = std::move(limiter); }

Result<> Store::instantiate(const std::shared_ptr<const Prepared>& module) {
  StoreImpl& s = *impl_;
  Engine& engine = s.meter.engine;
  if (s.module) return skerrow::fail(Failure{StopKind::Other, "the store already holds an instance"});
  if (module->engine_id() != engine.id())
    return skerrow::fail(Failure{StopKind::Other, "the module was compiled by another engine"});
  s.slot = engine.try_take_slot();
  if (!s.slot.held)
    return skerrow::fail(Failure{StopKind::NoSlot, "maximum concurrent instance limit of " +
                                         std::to_string(engine.config().pool_slots) + " reached"});
  s.module = module.get();
  const PreparedImpl& p = module->impl();
  if (p.info.has_memory) {
    const uint64_t pages = p.info.memory_initial_pages;
    bool ok = pages <= kMaxPages;
    if (ok && s.meter.limiter) ok = s.meter.limiter(0, pages * kPageBytes);
    if (!ok)
      return skerrow::fail(Failure{StopKind::Other,
                     "memory minimum size of " + std::to_string(pages) + " pages exceeds memory limits"});
  }
  // Zeroing memory and initialising tables and segments is work the guest asked for: it is paid
  // from the tank before it is done.
  if (p.info.metered) {
    if (s.meter.tank < p.info.instantiation_fuel) {
      s.meter.tank = 0;
      return skerrow::fail(Failure{StopKind::OutOfFuel, "all fuel consumed by WebAssembly"});
    }
    s.meter.tank -= p.info.instantiation_fuel;
  }
  // The tier is chosen here, once: compiled code when the module's is loaded by now.
  const compiled::Code* code = p.compiled ? p.compiled->code() : nullptr;
  s.tier = code ? Tier::Compiled : Tier::Interpreter;
  compiled::count_instance(code != nullptr);
  s.instance = code ? compiled::instance_of(*code, p, s.meter) : interpreted::instance_of(p, s.meter);
  return s.instance->instantiate();
}

Result<Func> Store::func(const std::string& name, const Signature& sig) const {
  if (!impl_->instance) return skerrow::fail(Failure{StopKind::Other, "no instance"});
  return impl_->instance->func(name, sig);
}

bool Store::has_memory(const std::string& name) const {
  return impl_->instance && impl_->instance->has_memory(name);
}

Result<> Store::call(Func f, const std::vector<uint64_t>& args, std::vector<uint64_t>* results) {
  if (!impl_->instance) return skerrow::fail(Failure{StopKind::Other, "no instance"});
  return impl_->instance->call(f, args, results);
}

uint64_t Store::memory_size() const { return impl_->instance ? impl_->instance->memory_size() : 0; }

Result<> Store::read_memory(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const {
  if (impl_->instance) return impl_->instance->read_memory(offset, length, out);
  if (auto inside = check_bounds(offset, length, 0); !inside) return inside;
  out->clear();
  return {};
}

Result<> Store::write_memory(uint64_t offset, const uint8_t* bytes, uint64_t length) {
  if (impl_->instance) return impl_->instance->write_memory(offset, bytes, length);
  return check_bounds(offset, length, 0);
}

}  // namespace engine
