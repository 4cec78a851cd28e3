#include "skerrow/runtime.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "skerrow/engine/hex.h"
#include "skerrow/receipt.h"
#include "skerrow/shims.h"
#include "skerrow/wire.h"

namespace skerrow {

namespace {

constexpr std::string_view kRequirementsSection = "skerrow.requirements";
// The most of a requirements section that is decoded. A real one names a few hosts and secrets
// in some hundred bytes; decoded, a byte can become a 32-byte string or more, so a large section
// would take gigabytes before the module's own size is weighed.
constexpr std::size_t kMostRequirementsBytes = 64 << 10;  // the refusal's text names it

// The epoch counts milliseconds of wall-clock time during which at least one cast was in
// progress: idle runtimes never wake, and the fraction of a millisecond carries over.
void tick(std::shared_ptr<Clock> clock, std::shared_ptr<engine::Engine> eng) {
  using namespace std::chrono;
  for (;;) {
    {
      // `idle` is set before the count is checked and a cast counts itself before it reads
      // `idle`: either the ticker sees the cast, or the cast sees the ticker waiting and wakes
      // it under the lock, so a wake-up cannot be lost.
      std::unique_lock<std::mutex> lock(clock->lock);
      clock->idle = true;
      clock->wake.wait(lock, [&] { return clock->shutdown.load() || clock->active.load() != 0; });
      clock->idle = false;
    }
    if (clock->shutdown) return;
    auto mark = steady_clock::now();
    while (!clock->shutdown && clock->active.load() != 0) {
      std::this_thread::sleep_for(milliseconds(1));
      const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - mark).count();
      const std::uint64_t ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<long long>(elapsed, 0)),
                                                       4'294'967'295ULL);
      mark += milliseconds(ms);
      for (std::uint64_t i = 0; i < ms; ++i) eng->increment_epoch();
    }
  }
}

// The sections of a binary module as (id, contents), in order; stops silently at the first byte
// it cannot parse. Text-format modules have none.
template <class Visit>
void walk_sections(std::span<const std::uint8_t> b, Visit&& visit) {
  static constexpr std::uint8_t kHeader[] = {0, 'a', 's', 'm', 1, 0, 0, 0};
  if (b.size() < 8 || !std::equal(std::begin(kHeader), std::end(kHeader), b.begin())) return;
  std::span<const std::uint8_t> rest = b.subspan(8);
  while (!rest.empty()) {
    const std::uint8_t id = rest[0];
    wire::Reader r(rest.subspan(1));
    auto size = r.u32();
    if (!size || *size > r.remaining()) return;
    const std::size_t start = rest.size() - r.remaining();
    if (!visit(id, rest.subspan(start, *size))) return;
    rest = rest.subspan(start + *size);
  }
}

std::optional<std::span<const std::uint8_t>> requirements_section(std::span<const std::uint8_t> b) {
  std::optional<std::span<const std::uint8_t>> found;
  walk_sections(b, [&](std::uint8_t id, std::span<const std::uint8_t> body) {
    if (id != 0) return true;
    wire::Reader r(body);
    auto len = r.u32();
    if (!len || *len > r.remaining()) return false;
    const std::size_t at = body.size() - r.remaining();
    const auto name = body.subspan(at, *len);
    if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == kRequirementsSection) {
      found = body.subspan(at + *len);
      return false;
    }
    return true;
  });
  return found;
}

// Skips one import description; false when the bytes do not parse.
bool skip_import_desc(wire::Reader& r, std::uint8_t kind) {
  auto limits = [&] {
    auto flags = r.u32();
    if (!flags || !r.u64()) return false;
    return !(*flags & 1) || r.u64().has_value();
  };
  switch (kind) {
    case 0: return r.u32().has_value();                          // function: type index
    case 1: return r.u32().has_value() && limits();              // table: element type, limits
    case 2: return limits();                                     // memory
    case 3: return r.u32().has_value() && r.u32().has_value();  // global: type, mutability
    case 4: return r.u32().has_value() && r.u32().has_value();  // tag: attribute, type index
    default: return false;
  }
}

const char* contradiction(std::string_view name, const Requirements& req) {
  if (name == "log" && req.log_bytes == 0) return "imports skerrow.log but declares no log bytes";
  if (name == "seed" && !req.reads_seed) return "imports skerrow.seed but declares it does not read one";
  if (name == "fetch" && req.fetches == 0) return "imports skerrow.fetch but declares no fetches";
  if (name == "invoke" && req.invocations == 0) return "imports skerrow.invoke but declares no invocations";
  if (name == "delegate" && req.delegations == 0) return "imports skerrow.delegate but declares no delegations";
  if ((name == "llm_open" || name == "llm_next") && req.model_calls == 0)
    return "imports skerrow.llm_open but declares no model calls";
  return nullptr;
}

// The first import from "skerrow" that the requirements contradict, in import order.
const char* first_contradiction(std::span<const std::uint8_t> b, const Requirements& req) {
  const char* reason = nullptr;
  walk_sections(b, [&](std::uint8_t id, std::span<const std::uint8_t> body) {
    if (id != 2) return true;
    wire::Reader r(body);
    auto count = r.u32();
    if (!count) return false;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto module = r.bytes();
      auto name = r.bytes();
      if (!module || !name || r.remaining() == 0) return false;
      const std::size_t at = body.size() - r.remaining();
      const std::uint8_t kind = body[at];
      r = wire::Reader(body.subspan(at + 1));
      if (std::string_view(reinterpret_cast<const char*>(module->data()), module->size()) == "skerrow") {
        reason = contradiction(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()), req);
        if (reason) return false;
      }
      if (!skip_import_desc(r, kind)) return false;
      body = body.subspan(body.size() - r.remaining());
      r = wire::Reader(body);
    }
    return true;
  });
  return reason;
}

}  // namespace

std::uint64_t SpreadCounter::load() const {
  std::uint64_t sum = 0;
  for (const Slot& s : slots_) sum += s.value.load();
  return sum;
}

std::size_t SpreadCounter::slot_of_this_thread() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

void Clock::enter() {
  active.add(1);
  if (idle.load()) {
    std::lock_guard<std::mutex> guard(lock);
    wake.notify_all();
  }
}

SkResult<std::shared_ptr<Runtime>> Runtime::with_config(engine::Config config) {
  if (config.pool_slots == 0) return fail(SkerrowError::invalid_runtime_config("pool_slots must be > 0"));
  if (config.max_memory_bytes == 0)
    return fail(SkerrowError::invalid_runtime_config("max_memory_bytes must be > 0"));
  if (config.max_memory_bytes > 4'294'967'296ULL)
    return fail(SkerrowError::invalid_runtime_config("max_memory_bytes exceeds the wasm32 address space"));
  auto rt = std::make_shared<Runtime>();
  rt->engine_ = std::make_shared<engine::Engine>(config);
  rt->linker_ = std::make_unique<engine::Linker>(rt->engine_);
  if (auto err = shims::define_imports(*rt->linker_); !err) return fail(SkerrowError::engine(err.error().message));
  rt->clock_ = std::make_shared<Clock>();
  // A runtime without its ticker cannot enforce compute budgets; failing to start it is fatal
  // (std::thread throws).
  rt->ticker_ = std::thread(tick, rt->clock_, rt->engine_);
  return rt;
}

SkResult<std::shared_ptr<Runtime>> Runtime::create() { return with_config(engine::Config{}); }

Runtime::~Runtime() {
  if (!clock_) return;
  clock_->shutdown = true;
  {
    std::lock_guard<std::mutex> guard(clock_->lock);
    clock_->wake.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
}

Runtime::Counts Runtime::counts() const {
  return Counts{casts_run_.load(), casts_failed_.load(), casts_refused_.load(), fuel_used_total_.load()};
}

void Runtime::count_cast(bool refused, bool failed, std::uint64_t fuel_used) {
  if (refused) {
    casts_refused_.add(1);
    return;
  }
  casts_run_.add(1);
  fuel_used_total_.add(fuel_used);
  if (failed) casts_failed_.add(1);
}

Runtime::Activity::Activity(const Runtime& runtime) : clock_(*runtime.clock_) { clock_.enter(); }
Runtime::Activity::~Activity() { clock_.leave(); }

SkResult<Sealed> Runtime::seal(std::span<const std::uint8_t> bytes) const {
  if (auto section = requirements_section(bytes)) {
    if (section->size() > kMostRequirementsBytes)
      return fail(SkerrowError::requirements_contradict("requirements section is larger than 64 KiB"));
    auto req = wire::decode_requirements(*section);
    if (!req) return fail(SkerrowError::requirements_contradict("requirements section does not decode"));
    if (const char* reason = first_contradiction(bytes, *req))
      return fail(SkerrowError::requirements_contradict(reason));
  }
  auto prepared = engine::Prepared::compile(*linker_, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!prepared) return fail(SkerrowError::engine(prepared.error().message));
  return Sealed{artifact_digest(bytes), std::move(prepared).value()};
}

std::string artifact_digest(std::span<const std::uint8_t> bytes) {
  return engine::sha256_hex(bytes.data(), bytes.size());
}

}  // namespace skerrow
