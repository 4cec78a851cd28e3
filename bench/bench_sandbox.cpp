// Sandbox figures: cast overhead on each tier, metering cost, each tier against native code,
// compile and cached-load times, and scaling across threads. Prints its figures; run
// build/bench/bench_sandbox [overhead|metering|sizes|compile|scaling].
// (`seal-cached` and `first-seal` are the fresh processes `compile` starts for itself.)
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/whole_file.h"
#include "own_memory.h"
#include "skerrow/cast.h"
#include "skerrow/engine/compiled.h"
#include "skerrow/engine/engine.h"
#include "skerrow/engine/meter.h"
#include "skerrow/null_host.h"
#include "skerrow/runtime.h"

namespace {

using namespace skerrow;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmptyGuest = R"((module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "run") (param i32 i32))))";

// FNV-1a over a 1 MiB buffer filled with xorshift bytes.
constexpr const char* kHashGuest = R"((module
  (memory (export "memory") 17)
  (func (export "fill") (param $s i32) (result i32)
    (local $i i32)
    (loop $l
      (local.set $s (i32.xor (local.get $s) (i32.shl (local.get $s) (i32.const 13))))
      (local.set $s (i32.xor (local.get $s) (i32.shr_u (local.get $s) (i32.const 17))))
      (local.set $s (i32.xor (local.get $s) (i32.shl (local.get $s) (i32.const 5))))
      (i32.store8 (local.get $i) (local.get $s))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 0x100000))))
    (local.get $s))
  (func (export "fnv") (param $n i32) (result i32)
    (local $h i32) (local $i i32)
    (local.set $h (i32.const 0x811c9dc5))
    (loop $l
      (local.set $h (i32.mul (i32.xor (local.get $h) (i32.load8_u (local.get $i))) (i32.const 0x01000193)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $h))))";

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void cast_overhead(const char* tier, const char* thread, const Skerrow& sk, const Sealed& empty) {
  const Bytes input(64, 7);
  for (int i = 0; i < 2000; ++i) (void)sk.cast_audited(empty, input);
  std::vector<double> us;
  const int n = 20000;
  us.reserve(n);
  const auto begin = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto [receipt, result] = sk.cast_audited(empty, input);
    us.push_back(micros(Clock::now() - t0));
    if (!result) std::printf("cast failed: %s\n", result.error().to_string().c_str());
  }
  const double mean = micros(Clock::now() - begin) / n;
  std::sort(us.begin(), us.end());
  std::printf("cast overhead on the %s, %s (instantiate, alloc, copy 64 B, empty run, receipt), %d casts:\n", tier,
              thread, n);
  std::printf("  mean (wall) %.2f us\n", mean);
  std::printf("  median %.2f us, p99 %.2f us\n", us[n / 2], us[n * 99 / 100]);
}

// The first cast of a thread that has not cast before (a pool thread's first client step).
void first_cast_on_new_thread(const char* tier, const Skerrow& sk, const Sealed& empty) {
  const Bytes input(64, 7);
  std::vector<double> us;
  for (int i = 0; i < 200; ++i)
    std::thread([&] {
      const auto t0 = Clock::now();
      (void)sk.cast_audited(empty, input);
      us.push_back(micros(Clock::now() - t0));
    }).join();
  std::sort(us.begin(), us.end());
  std::printf("first cast on a new thread on the %s, %zu threads: median %.2f us, p90 %.2f us\n", tier, us.size(),
              us[us.size() / 2],
              us[us.size() * 9 / 10]);
}

// A store with the 1 MiB buffer filled, ready to hash.
struct HashStore {
  engine::Store store;
  engine::Func fnv;
  HashStore(const std::shared_ptr<engine::Engine>& eng, const std::shared_ptr<const engine::Prepared>& m)
      : store(eng) {
    store.set_fuel(UINT64_MAX / 2);
    if (auto f = store.instantiate(m); !f) std::printf("instantiate: %s\n", f.error().message.c_str());
    const engine::Signature sig{{engine::ValType::I32}, {engine::ValType::I32}};
    auto fill = store.func("fill", sig);
    fnv = *store.func("fnv", sig);
    store.set_fuel(UINT64_MAX / 2);
    store.set_epoch_deadline(UINT64_MAX);
    std::vector<std::uint64_t> out;
    (void)store.call(*fill, {12345}, &out);
  }
  // Seconds of one pass over the buffer, and the hash.
  std::pair<double, std::uint32_t> pass() {
    std::vector<std::uint64_t> out;
    const auto t0 = Clock::now();
    (void)store.call(fnv, {0x100000}, &out);
    return {std::chrono::duration<double>(Clock::now() - t0).count(), static_cast<std::uint32_t>(out.at(0))};
  }
};

__attribute__((noinline)) std::uint32_t native_fnv(const std::uint8_t* p, std::uint32_t n) {
  std::uint32_t h = 0x811c9dc5;
  for (std::uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193;
  return h;
}

// An engine whose modules run on the given tier.
std::shared_ptr<engine::Engine> engine_on(bool compiled) {
  engine::Config config;
  config.compiled.enabled = compiled;
  return std::make_shared<engine::Engine>(config);
}

// Compiles on the linker's engine; for the compiled tier, waits until the code is loaded.
std::shared_ptr<const engine::Prepared> prepare(engine::Linker& linker, const Bytes& src, bool compiled,
                                                engine::Prepared::Metering metering = engine::Prepared::Metering::On) {
  auto made = engine::Prepared::compile(linker, src, metering);
  if (!made) {
    std::printf("compile failed: %s\n", made.error().message.c_str());
    std::exit(1);
  }
  std::shared_ptr<const engine::Prepared> m = std::move(made).value();
  if (compiled) {
    engine::compiled::wait(*m, std::chrono::minutes(5));
    const auto st = engine::compiled::status(*m);
    if (st.state != engine::compiled::State::Ready) std::printf("  (not compiled: %s)\n", st.detail.c_str());
  }
  return m;
}

const char* tier_name(bool compiled) { return compiled ? "compiled tier" : "interpreter"; }

// ---- timing on one CPU ----

// This machine's CPUs change speed from moment to moment, and differ from each other: figures
// meant to be compared are taken on one pinned CPU, in turns (A B A B ...), and compared as
// medians. Pins the calling thread to `cpu`, or to the CPU it is on when that is negative, and
// restores its CPU set at the end.
class PinnedHere {
 public:
  explicit PinnedHere(int cpu = -1) {
    have_previous_ = sched_getaffinity(0, sizeof previous_, &previous_) == 0;
    cpu_ = cpu >= 0 ? cpu : sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    if (cpu_ < 0 || sched_setaffinity(0, sizeof one, &one) != 0) cpu_ = -1;
  }
  ~PinnedHere() {
    if (have_previous_) sched_setaffinity(0, sizeof previous_, &previous_);
  }
  PinnedHere(const PinnedHere&) = delete;
  PinnedHere& operator=(const PinnedHere&) = delete;
  int cpu() const { return cpu_; }

 private:
  cpu_set_t previous_{};
  bool have_previous_ = false;
  int cpu_ = -1;
};

// `chosen_how` says why that CPU, after its number.
void print_pinning(const PinnedHere& pin, const char* chosen_how = "") {
  if (pin.cpu() >= 0) std::printf("  (timed in turns on CPU %d%s; ratios are of medians)\n", pin.cpu(), chosen_how);
  else std::printf("  (could not pin to one CPU: timed in turns; ratios are of medians)\n");
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <typename F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The flags the native baselines were really compiled with (this file's own).
constexpr const char* kNativeFlags = BENCH_NATIVE_FLAGS;

// FNV-1a over 1 MiB on a tier, metered and unmetered, against the same loop compiled natively.
void fnv_on(bool compiled) {
  auto eng = engine_on(compiled);
  engine::Linker linker(eng);
  auto metered = prepare(linker, bytes_of(kHashGuest), compiled);
  auto plain = prepare(linker, bytes_of(kHashGuest), compiled, engine::Prepared::Metering::Off);
  HashStore m(eng, metered), p(eng, plain);
  // The same buffer natively.
  std::vector<std::uint8_t> buf(0x100000);
  std::uint32_t s = 12345;
  for (auto& b : buf) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<std::uint8_t>(s);
  }
  PinnedHere pin;
  std::vector<double> tm, tp, tn;
  std::uint32_t hm = 0, hp = 0, hn = 0;
  const int rounds = compiled ? 41 : 15;
  for (int i = 0; i < rounds; ++i) {
    tn.push_back(seconds_of([&] {
      hn = native_fnv(buf.data(), static_cast<std::uint32_t>(buf.size()));
      asm volatile("" : : "r"(hn) : "memory");
    }));
    auto [a, ha] = m.pass();
    auto [b, hb] = p.pass();
    tm.push_back(a);
    tp.push_back(b);
    hm = ha;
    hp = hb;
  }
  const double mm = median(tm), mp = median(tp), mn = median(tn);
  std::printf("FNV-1a over 1 MiB on the %s (median of %d): metered %.3f ms, unmetered %.3f ms, metering cost x%.2f%s\n",
              tier_name(compiled), rounds, mm * 1e3, mp * 1e3, mm / mp, hm == hp ? "" : " (HASHES DIFFER)");
  std::printf("  native (%s): %.3f ms; %s metered / native = %.2f, unmetered / native = %.2f%s\n", kNativeFlags,
              mn * 1e3, tier_name(compiled), mm / mn, mp / mn, hn == hm ? "" : " (HASH DIFFERS FROM NATIVE)");
  print_pinning(pin);
}

// ---- ASCII upper-case over 10 KiB: the upper-case sample module of the client steps ----

Bytes read_file(const std::string& path) {
  const auto text = read_whole_file(path);
  return text ? Bytes(text->begin(), text->end()) : Bytes{};
}

constexpr std::size_t kUpperBytes = 10 * 1024;

// The module's input: one length-prefixed field of 10 KiB of lower-case text and an empty one.
Bytes upper_input() {
  Bytes in = {0x80, 0x50};  // LEB128 of 10240
  for (std::size_t i = 0; i < kUpperBytes; ++i) in.push_back(static_cast<std::uint8_t>('a' + i % 26));
  in.push_back(0);
  return in;
}

__attribute__((noinline)) void native_upper(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<std::uint8_t>(p[i] - 'a') <= 25) p[i] = static_cast<std::uint8_t>(p[i] - 32);
}

Bytes upper_expected() {
  Bytes out;
  for (std::size_t i = 0; i < kUpperBytes; ++i) out.push_back(static_cast<std::uint8_t>('A' + i % 26));
  return out;
}

// The upper-case sample instantiated on a tier, its 10 KiB input in guest memory, ready to run.
class UpperStore {
 public:
  UpperStore(bool compiled, engine::Prepared::Metering metering)
      : eng_(engine_on(compiled)), linker_(eng_), output_(std::make_shared<Output>()) {
    // The timed runs only count what is emitted; a checked run keeps the bytes.
    (void)linker_.define("skerrow", "emit", {{engine::ValType::I32, engine::ValType::I32}, {}},
                         [out = output_](engine::Store& store, const std::uint64_t* a,
                                         std::uint64_t*) -> std::optional<std::string> {
                           out->emitted += a[1];
                           if (out->keep) {
                             Bytes piece;
                             if (auto f = store.read_memory(a[0], a[1], &piece); !f) return f.error().message;
                             out->kept.insert(out->kept.end(), piece.begin(), piece.end());
                           }
                           return std::nullopt;
                         });
    module_ = prepare(linker_, read_file(std::string(TOLVANE_SOURCE_DIR) + "/tests/data/wasm/upper.wat"), compiled,
                      metering);
    store_ = std::make_unique<engine::Store>(eng_);
    store_->set_fuel(UINT64_MAX / 2);
    store_->set_epoch_deadline(UINT64_MAX);
    if (auto f = store_->instantiate(module_); !f) std::printf("instantiate: %s\n", f.error().message.c_str());
    auto alloc = *store_->func("alloc", {{engine::ValType::I32}, {engine::ValType::I32}});
    run_ = *store_->func("run", {{engine::ValType::I32, engine::ValType::I32}, {}});
    std::vector<std::uint64_t> out;
    (void)store_->call(alloc, {input_.size()}, &out);
    ptr_ = out.at(0);
  }

  // Seconds of one run over the input.
  double pass() {
    (void)store_->write_memory(ptr_, input_.data(), input_.size());
    ++passes_;
    return seconds_of([&] { call(); });
  }

  // Whether every timed run emitted the whole text, and one more run emits it in upper case.
  bool right() {
    const bool right_length = output_->emitted == passes_ * kUpperBytes;
    output_->keep = true;
    output_->kept.clear();
    (void)store_->write_memory(ptr_, input_.data(), input_.size());
    call();
    output_->keep = false;
    return right_length && output_->kept == upper_expected();
  }

 private:
  struct Output {
    std::uint64_t emitted = 0;
    bool keep = false;
    Bytes kept;
  };
  void call() {
    if (auto f = store_->call(run_, {ptr_, input_.size()}, nullptr); !f)
      std::printf("run: %s\n", f.error().message.c_str());
  }

  std::shared_ptr<engine::Engine> eng_;
  engine::Linker linker_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<const engine::Prepared> module_;
  std::unique_ptr<engine::Store> store_;
  engine::Func run_;
  std::uint64_t ptr_ = 0;
  std::uint64_t passes_ = 0;
  const Bytes input_ = upper_input();
};

// Seconds of the native loop over fresh lower-case text.
double native_upper_pass(Bytes& text) {
  for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<std::uint8_t>('a' + k % 26);
  return seconds_of([&] {
    native_upper(text.data(), text.size());
    asm volatile("" : : "r"(text.data()) : "memory");
  });
}

// The CPU, of those this thread may run on, where the native loop runs fastest now, or -1. Some
// of this machine's CPUs run the same code at little more than half speed for many seconds while
// its own load leaves them idle, and sandboxed code does not slow there in proportion to the
// native loop: a run pinned to one of them gave a compiled ratio a quarter higher than the same
// run on another CPU.
int quickest_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  Bytes text(kUpperBytes);
  int best = -1;
  double best_seconds = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    PinnedHere pin(c);
    if (pin.cpu() < 0) continue;
    std::vector<double> t;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(20)) t.push_back(native_upper_pass(text));
    const double m = median(t);
    if (best < 0 || m < best_seconds) {
      best = c;
      best_seconds = m;
    }
  }
  return best;
}

// One tier's metered and unmetered sample, and what its turns measured: the native loop's
// samples are taken in the same turns, so that they meet the CPU as the tier's do.
struct UpperTier {
  explicit UpperTier(bool on_compiled)
      : compiled(on_compiled),
        metered(on_compiled, engine::Prepared::Metering::On),
        plain(on_compiled, engine::Prepared::Metering::Off) {}
  bool compiled;
  UpperStore metered;
  UpperStore plain;
  std::vector<double> tm, tp, tn;
  std::vector<double> turn_native, turn_ratio;  // each turn's native median and metered / native
};

// One round: the native loop over fresh lower-case text, then the metered and the unmetered
// module; the samples are kept when `keep`.
void upper_round(UpperTier& t, Bytes& text, bool keep) {
  const double n = native_upper_pass(text);
  const double m = t.metered.pass();
  const double p = t.plain.pass();
  if (!keep) return;
  t.tn.push_back(n);
  t.tm.push_back(m);
  t.tp.push_back(p);
}

// A tier's turn: rounds that are not kept until `warm_up` has passed, so that what the previous
// turn left in the caches, the branch predictors and the CPU's speed has given way to this
// tier's own state, then rounds kept for `timed` (and at least a few, for a slow machine).
void upper_turn(UpperTier& t, Bytes& text, Clock::duration warm_up, Clock::duration timed) {
  const auto start = Clock::now();
  for (int i = 0; i < 2 || Clock::now() - start < warm_up; ++i) upper_round(t, text, false);
  const std::size_t before = t.tn.size();
  const auto kept_from = Clock::now();
  for (int i = 0; i < 5 || Clock::now() - kept_from < timed; ++i) upper_round(t, text, true);
  const double mn = median(std::vector<double>(t.tn.begin() + before, t.tn.end()));
  const double mm = median(std::vector<double>(t.tm.begin() + before, t.tm.end()));
  t.turn_native.push_back(mn);
  t.turn_ratio.push_back(mm / mn);
}

void upper_case() {
  std::vector<std::unique_ptr<UpperTier>> tiers;
  for (bool compiled : {false, true}) tiers.push_back(std::make_unique<UpperTier>(compiled));
  Bytes text(kUpperBytes);
  PinnedHere pin(quickest_cpu());
  // A compiled round takes tens of microseconds against the interpreter's milliseconds: turns
  // counted in rounds would give the compiled tier a few milliseconds right after the
  // interpreter's seconds, its medians taken in whatever state those left and a run's figure at
  // the mercy of the moment it fell on. So each turn lasts a fixed time after a warm-up, and the
  // tiers take turns in several blocks, which of them goes first alternating, so that both meet
  // the machine at the same moments of the run.
  constexpr int kBlocks = 6;
  const auto warm_up = std::chrono::milliseconds(50);
  const auto timed = std::chrono::milliseconds(200);
  const double cpu_start = thread_cpu_seconds();
  const auto wall_start = Clock::now();
  for (int b = 0; b < kBlocks; ++b)
    for (std::size_t k = 0; k < tiers.size(); ++k)
      upper_turn(*tiers[(b + k) % tiers.size()], text, warm_up, timed);
  const double share =
      (thread_cpu_seconds() - cpu_start) / std::chrono::duration<double>(Clock::now() - wall_start).count();
  std::printf("ASCII upper-case over 10 KiB (each tier in %d turns of %lld ms after %lld ms of warm-up, alternating "
              "with the other tier; native code in the same turns, %s):\n",
              kBlocks, static_cast<long long>(timed.count()), static_cast<long long>(warm_up.count()), kNativeFlags);
  for (auto& t : tiers) {
    const double mm = median(t->tm), mp = median(t->tp), mn = median(t->tn);
    const bool right = t->metered.right() && t->plain.right();
    const auto [nlo, nhi] = std::minmax_element(t->turn_native.begin(), t->turn_native.end());
    const auto [rlo, rhi] = std::minmax_element(t->turn_ratio.begin(), t->turn_ratio.end());
    std::printf("  %s (median of %zu): metered %.2f us, unmetered %.2f us, metering cost x%.2f; native %.2f us, "
                "metered / native = %.2f%s\n",
                tier_name(t->compiled), t->tm.size(), mm * 1e6, mp * 1e6, mm / mp, mn * 1e6, mm / mn,
                right ? "" : " (WRONG OUTPUT)");
    // Turns that disagree show a machine that changed during the run, which the medians hide.
    std::printf("    its %zu turns: native %.2f-%.2f us, metered / native %.2f-%.2f\n", t->turn_ratio.size(),
                *nlo * 1e6, *nhi * 1e6, *rlo, *rhi);
  }
  print_pinning(pin, ", where the native loop ran fastest as the turns began");
  // A CPU shared with other work cuts the interpreter's samples, milliseconds long, with the other
  // work's time slices; the compiled tier's and the native ones mostly fit between them.
  if (share < 0.9)
    std::printf("  (THE CPU WAS SHARED: the turns had it %.0f%% of the time, and the interpreter's figures count "
                "other work's time)\n", share * 100);
}

// ---- whole upper-case casts by input size: a guest memory above 256 KiB is pooled too ----

// Casts of the upper-case sample over growing inputs; each cast instantiates, gets a guest
// memory from the pool, and hands it back zeroed at the end.
void upper_case_casts(const char* tier, const Skerrow& sk, const Sealed& upper) {
  std::printf("upper-case casts on the %s (whole cast, median):\n", tier);
  for (std::size_t size : {std::size_t{16} << 10, std::size_t{64} << 10, std::size_t{128} << 10,
                           std::size_t{256} << 10, std::size_t{512} << 10, std::size_t{1} << 20}) {
    Bytes input;
    for (std::size_t v = size;;) {  // LEB128 length, then the text, then an empty second field
      const auto low = static_cast<std::uint8_t>(v & 0x7f);
      v >>= 7;
      input.push_back(v ? static_cast<std::uint8_t>(low | 0x80) : low);
      if (!v) break;
    }
    for (std::size_t i = 0; i < size; ++i) input.push_back(static_cast<std::uint8_t>('a' + i % 26));
    input.push_back(0);
    const int n = static_cast<int>(std::clamp<std::size_t>((std::size_t{64} << 20) / size, 30, 400));
    std::vector<double> us;
    bool right = true;
    for (int i = 0; i < n + 3; ++i) {
      const auto t0 = Clock::now();
      auto [receipt, result] = sk.cast_audited(upper, input);
      const double took = micros(Clock::now() - t0);
      if (i >= 3) us.push_back(took);
      if (!result) {
        std::printf("  cast failed: %s\n", result.error().to_string().c_str());
        return;
      }
      right &= result->size() == size && (*result)[0] == 'A' && (*result)[size - 1] == 'A' + (size - 1) % 26;
    }
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    std::printf("  %5zu KiB: %9.1f us, %6.2f ns/byte (%d casts)%s\n", size >> 10, median, median * 1e3 / size, n,
                right ? "" : " (WRONG OUTPUT)");
  }
}

void metering_and_native() {
  fnv_on(false);
  fnv_on(true);
  upper_case();
}

// ---- compile and cached-load times ----

// The modules `compile` measures, by the name a fresh process of the benchmark is given.
Bytes compile_module(const std::string& name) {
  if (name == "small") return read_file(std::string(TOLVANE_SOURCE_DIR) + "/tests/data/wasm/upper.wat");
  // The npm development dependency, or another large module named by SKERROW_BENCH_LARGE_MODULE.
  const char* other = std::getenv("SKERROW_BENCH_LARGE_MODULE");
  const std::string sqlite = other && *other ? std::string(other)
                                             : std::string(TOLVANE_SOURCE_DIR) +
                                                   "/node_modules/@sqlite.org/sqlite-wasm/sqlite-wasm/jswasm/sqlite3.wasm";
  const Bytes big = read_file(sqlite);
  if (big.empty()) {
    std::printf("compile, large module: %s is missing (scripts/deps.sh installs it)\n", sqlite.c_str());
    return {};
  }
  return bench::own_memory(big);
}

// In a fresh process, as after a restart: seals a module whose code is in `cache_dir` and takes
// the time from the start of sealing to loaded code, and the tier a cast would take right after
// sealing.
int seal_cached(const std::string& name, const std::string& cache_dir) {
  const Bytes module = compile_module(name);
  engine::Config config;
  config.compiled.enabled = true;
  config.compiled.cache_dir = cache_dir;
  auto rt = Runtime::with_config(config).value();
  const auto t0 = Clock::now();
  auto sealed = rt->seal(module);
  const double seal_ms = micros(Clock::now() - t0) / 1e3;
  if (sealed) {
    engine::Store store(rt->engine());
    store.set_fuel(UINT64_MAX / 2);
    (void)store.instantiate(sealed->prepared);
    const engine::Tier first = store.tier();
    engine::compiled::wait(*sealed->prepared, std::chrono::minutes(5));
    const double ready_ms = micros(Clock::now() - t0) / 1e3;
    // The first seal of a process also pays for what a process does once (the digest's set-up,
    // reading who the tools are from the cache folder); a second seal shows the cost without it.
    const auto t1 = Clock::now();
    auto again = rt->seal(module);
    if (again) engine::compiled::wait(*again->prepared, std::chrono::minutes(5));
    const double again_ms = micros(Clock::now() - t1) / 1e3;
    std::printf("  cached, in a fresh process: sealing %.1f ms, compiled code ready %.1f ms after sealing began "
                "(%s); a cast right after sealing runs on the %s; sealed again to ready code: %.1f ms\n",
                seal_ms, ready_ms, engine::compiled::status(*sealed->prepared).detail.c_str(),
                first == engine::Tier::Compiled ? "compiled tier" : "interpreter", again_ms);
    return 0;
  }
  // A module that imports what the sandbox does not offer (SQLite's Emscripten imports) is
  // refused at the link, after its metering and validation; the compiled tier's part of its
  // sealing, finding its code in the cache and loading it, is then timed on its own, still the
  // first lookup of this process.
  auto instrumented = engine::meter::instrument(module, engine::meter::Options{});
  if (!instrumented) return 1;
  const engine::meter::Output& metered = instrumented.value();
  const auto t1 = Clock::now();
  const auto st = engine::compiled::build_now(config.compiled, metered.wasm, true, metered.fuel_global,
                                              metered.stack_global);
  const double lookup_ms = micros(Clock::now() - t1) / 1e3;
  std::printf("  cached, in a fresh process: sealing up to the link %.1f ms (%s), finding and loading the code "
              "%.1f ms (%s): %.1f ms from sealing to ready code\n",
              seal_ms, sealed.error().to_string().c_str(), lookup_ms, st.detail.c_str(), seal_ms + lookup_ms);
  return 0;
}

// In a fresh process, as after a restart: the time of the process's first seal of `name`, with
// its code in `cache_dir` ("on") or with the compiled tier off ("off"), and the tier a cast right
// after sealing runs on. Prints the milliseconds and the tier, for the process that started it.
int first_seal(const std::string& name, const std::string& cache_dir, const std::string& tier) {
  const Bytes module = compile_module(name);
  engine::Config config;
  config.compiled.enabled = tier == "on";
  config.compiled.cache_dir = cache_dir;
  auto rt = Runtime::with_config(config).value();
  const auto t0 = Clock::now();
  auto sealed = rt->seal(module);
  const double seal_ms = micros(Clock::now() - t0) / 1e3;
  if (!sealed) return 1;
  engine::Store store(rt->engine());
  store.set_fuel(UINT64_MAX / 2);
  (void)store.instantiate(sealed->prepared);
  std::printf("%.3f %s\n", seal_ms, store.tier() == engine::Tier::Compiled ? "compiled" : "interpreter");
  return 0;
}

// Runs this benchmark again as a fresh process with `args`; what it printed, or nothing when it
// failed.
std::optional<std::string> run_fresh(const std::vector<std::string>& args) {
  std::fflush(stdout);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  if (!spawned || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

// A restart's first seal of a module whose code is cached against one with the compiled tier
// off, each in fresh processes taking turns, so that both meet the machine as it is.
void first_seal_against_interpreter(const std::string& name, const std::string& cache_dir) {
  constexpr int kRounds = 9;
  std::vector<double> on, off;
  int interpreted = 0;
  for (int i = 0; i < kRounds; ++i) {
    for (const char* tier : {"on", "off"}) {
      const auto out = run_fresh({"first-seal", name, cache_dir, tier});
      double ms = 0;
      char ran[16] = "";
      if (!out || std::sscanf(out->c_str(), "%lf %15s", &ms, ran) != 2) {
        std::printf("  first seal in a fresh process: the process failed\n");
        return;
      }
      (std::string(tier) == "on" ? on : off).push_back(ms);
      if (std::string(tier) == "on" && std::string(ran) != "compiled") ++interpreted;
    }
  }
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("  first seal in a fresh process (median of %d, load %.1f): %.2f ms with its code loaded from the "
              "cache, %.2f ms with the compiled tier off (%+.2f ms)%s\n",
              kRounds, load, median(on), median(off), median(on) - median(off),
              interpreted ? " (SOME CASTS AFTER SEALING RAN ON THE INTERPRETER)" : "");
}

void compile_times(const char* what, const std::string& name) {
  const Bytes module = compile_module(name);
  if (module.empty()) return;
  auto instrumented = engine::meter::instrument(module, engine::meter::Options{});
  if (!instrumented) {
    std::printf("%s: the metering pass refuses it: %s\n", what, instrumented.error().c_str());
    return;
  }
  const engine::meter::Output& metered = instrumented.value();
  // A cache folder of its own, so the first build really compiles.
  char tmpl[] = "/tmp/skerrow-bench-cache-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  engine::compiled::Settings settings = engine::compiled::settings_from_environment();
  settings.enabled = true;
  settings.cache_dir = (dir / "code").string();
  // The build's processes are children of its supervisor, which the program waits for: their
  // CPU time and peak memory show in the program's children's usage.
  rusage before_build{}, after_build{};
  getrusage(RUSAGE_CHILDREN, &before_build);
  const auto built = engine::compiled::build_now(settings, metered.wasm, true, metered.fuel_global, metered.stack_global);
  getrusage(RUSAGE_CHILDREN, &after_build);
  // Only code that was built can be loaded from the cache: after a failed build a second
  // attempt would time another failure, not a cached load.
  engine::compiled::Status cached;
  if (built.state == engine::compiled::State::Ready)
    cached = engine::compiled::build_now(settings, metered.wasm, true, metered.fuel_global, metered.stack_global);
  if (built.state != engine::compiled::State::Ready) {
    std::filesystem::remove_all(dir);
    std::printf("%s (%zu bytes): not compiled: %s\n", what, module.size(), built.detail.c_str());
    return;
  }
  auto cpu = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  // ru_maxrss of the children is the largest one so far: the small module is built first.
  std::printf("%s (%zu bytes, metered %zu): compile %.2f s wall, %.2f s CPU, peak %ld MB (largest child so "
              "far), load %.2f ms; cached load %.2f ms%s\n",
              what, module.size(), metered.wasm.size(), built.build_seconds, cpu(after_build) - cpu(before_build),
              after_build.ru_maxrss / 1024, built.load_seconds * 1e3, cached.load_seconds * 1e3,
              cached.from_cache ? "" : " (NOT FROM THE CACHE)");
  // The load alone is not what a user waits for after a restart: sealing, finding the code and
  // loading it are, in a process that has not looked up anything yet.
  const auto out = run_fresh({"seal-cached", name, settings.cache_dir});
  std::printf("%s", out ? out->c_str() : "  cached, in a fresh process: the process failed\n");
  if (name == "small") first_seal_against_interpreter(name, settings.cache_dir);
  std::filesystem::remove_all(dir);
}

void compile() {
  compile_times("compile, small module (upper-case sample)", "small");
  compile_times("compile, large module (SQLite from @sqlite.org/sqlite-wasm)", "large");
}

// Casts per second of wall time, per thread and in all, and per second of CPU time the threads
// got: on a busy machine the threads get less than a core each, which the wall-time rate alone
// would show as poor scaling. Each thread is pinned to a CPU of its own where there are enough,
// and 1, 4 and 8 threads take turns over several short rounds, so that each count meets the
// machine as it is at the same moments; the figures are medians of the rounds.
void scaling(const Skerrow& sk, const Sealed& empty) {
  const Bytes input(64, 7);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  struct Round {
    double per_second = 0;
    double per_cpu_second = 0;
    std::vector<double> per_thread;  // casts per second of each thread
  };
  auto round = [&](int threads) {
    const auto per_round = std::chrono::milliseconds(300);
    std::vector<std::thread> pool;
    std::vector<std::uint64_t> counts(threads);
    std::vector<double> cpu(threads);
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        if (!cpus.empty()) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpus[t % cpus.size()], &one);
          sched_setaffinity(0, sizeof one, &one);
        }
        // Counted in a local: neighbouring counters of a shared vector would put every thread on
        // one cache line once per cast.
        std::uint64_t n = 0;
        const double cpu_start = thread_cpu_seconds();
        while (Clock::now() - start < per_round) {
          auto [receipt, result] = sk.cast_audited(empty, input);
          if (!result && t == 0 && n == 0) std::printf("cast failed: %s\n", result.error().to_string().c_str());
          ++n;
        }
        counts[t] = n;
        cpu[t] = thread_cpu_seconds() - cpu_start;
      });
    for (auto& th : pool) th.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    Round r;
    double cpu_total = 0;
    std::uint64_t total = 0;
    for (int t = 0; t < threads; ++t) {
      total += counts[t];
      cpu_total += cpu[t];
      r.per_thread.push_back(counts[t] / wall);
    }
    r.per_second = total / wall;
    r.per_cpu_second = cpu_total > 0 ? total / cpu_total : 0;
    return r;
  };
  const std::vector<int> counts = {1, 4, 8};
  std::vector<std::vector<Round>> rounds(counts.size());
  const int kRounds = 7;
  for (int i = 0; i < kRounds; ++i)
    for (std::size_t k = 0; k < counts.size(); ++k) rounds[k].push_back(round(counts[k]));
  std::vector<double> rate(counts.size()), cpu_rate(counts.size());
  for (std::size_t k = 0; k < counts.size(); ++k) {
    std::vector<double> all, per_cpu;
    for (const Round& r : rounds[k]) {
      all.push_back(r.per_second);
      per_cpu.push_back(r.per_cpu_second);
    }
    rate[k] = median(all);
    cpu_rate[k] = median(per_cpu);
    std::printf("  %d thread%s: %.0f casts/s in all, %.0f per CPU second; each thread's casts/s:", counts[k],
                counts[k] == 1 ? "" : "s", rate[k], cpu_rate[k]);
    for (int t = 0; t < counts[k]; ++t) {
      std::vector<double> mine;
      for (const Round& r : rounds[k]) mine.push_back(r.per_thread[t]);
      std::printf(" %.0f", median(mine));
    }
    std::printf("\n");
  }
  std::printf("scaling, empty casts on one runtime (median of %d rounds of 300 ms, threads pinned to %zu CPUs): "
              "1 thread %.0f casts/s, 4 threads %.0f casts/s, 8 threads %.0f casts/s\n",
              kRounds, cpus.size(), rate[0], rate[1], rate[2]);
  std::printf("8 threads / 1 thread: %.2f (%.2f per CPU second: 1.00 is perfect scaling)\n", rate[2] / rate[0],
              cpu_rate[2] / cpu_rate[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "seal-cached" && argc == 4) return seal_cached(argv[2], argv[3]);
  if (only == "first-seal" && argc == 5) return first_seal(argv[2], argv[3], argv[4]);
  // The same empty guest on each tier: sealed on a runtime with the compiled tier off, and on one
  // as the environment sets it (the normal path) once its code is loaded.
  auto rt = Runtime::create().value();
  engine::Config interpreter_only;
  interpreter_only.compiled.enabled = false;
  auto rt_interpreted = Runtime::with_config(interpreter_only).value();
  Caps caps = Caps::defaults();
  Skerrow sk = Skerrow::on(rt, caps, std::make_shared<NullHost>()).value();
  Skerrow sk_interpreted = Skerrow::on(rt_interpreted, caps, std::make_shared<NullHost>()).value();
  Sealed interpreted = rt_interpreted->seal(bytes_of(kEmptyGuest)).value();
  Sealed empty = rt->seal(bytes_of(kEmptyGuest)).value();
  engine::compiled::wait(*empty.prepared, std::chrono::minutes(2));
  const auto status = engine::compiled::status(*empty.prepared);
  std::printf("compiled tier: %s\n", status.detail.c_str());
  if (only.empty() || only == "overhead") {
    // Once on the main thread and once on another: the main thread's heap behaves differently.
    struct OnTier {
      const char* tier;
      Skerrow* sk;
      const Sealed* sealed;
    };
    for (const OnTier& on : {OnTier{"interpreter", &sk_interpreted, &interpreted}, OnTier{"compiled tier", &sk, &empty}}) {
      cast_overhead(on.tier, "main thread", *on.sk, *on.sealed);
      std::thread([&] { cast_overhead(on.tier, "another thread", *on.sk, *on.sealed); }).join();
      first_cast_on_new_thread(on.tier, *on.sk, *on.sealed);
    }
  }
  if (only.empty() || only == "metering") metering_and_native();
  if (only.empty() || only == "sizes") {
    Sealed upper = rt->seal(read_file(std::string(TOLVANE_SOURCE_DIR) + "/tests/data/wasm/upper.wat")).value();
    engine::compiled::wait(*upper.prepared, std::chrono::minutes(2));
    const bool ready = engine::compiled::status(*upper.prepared).state == engine::compiled::State::Ready;
    upper_case_casts(ready ? "compiled tier" : "interpreter", sk, upper);
  }
  if (only.empty() || only == "compile") compile();
  if (only.empty() || only == "scaling") {
    std::printf("scaling on the interpreter:\n");
    scaling(sk_interpreted, interpreted);
    std::printf("scaling on the compiled tier:\n");
    scaling(sk, empty);
  }
  return 0;
}
