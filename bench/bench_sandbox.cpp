// Sandbox figures: cast overhead on each tier, metering cost, each tier against native code,
// compile and cached-load times, and scaling across threads. Prints its figures; run
// build/bench/bench_sandbox [overhead|metering|sizes|compile|scaling].
// (`seal-cached` is the fresh process `compile` starts for itself.)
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

void cast_overhead(const char* tier, const Skerrow& sk, const Sealed& empty) {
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
  std::printf("  mean (wall) %.2f us\n", mean);
  std::printf("cast overhead on the %s (instantiate, alloc, copy 64 B, empty run, receipt), %d casts:\n", tier, n);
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

// Returns the metered time of one pass, in seconds.
double fnv_on(bool compiled) {
  auto eng = engine_on(compiled);
  engine::Linker linker(eng);
  auto metered = prepare(linker, bytes_of(kHashGuest), compiled);
  auto plain = prepare(linker, bytes_of(kHashGuest), compiled, engine::Prepared::Metering::Off);
  // The machine is shared: alternate the two and keep the fastest pass of each.
  HashStore m(eng, metered), p(eng, plain);
  double tm = 1e9, tp = 1e9;
  std::uint32_t hm = 0, hp = 0;
  for (int i = 0; i < 15; ++i) {
    auto [a, ha] = m.pass();
    auto [b, hb] = p.pass();
    tm = std::min(tm, a);
    tp = std::min(tp, b);
    hm = ha;
    hp = hb;
  }
  // The same buffer natively.
  std::vector<std::uint8_t> buf(0x100000);
  std::uint32_t s = 12345;
  for (auto& b : buf) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<std::uint8_t>(s);
  }
  std::uint32_t hn = 0;
  double tn = 1e9;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    hn = native_fnv(buf.data(), static_cast<std::uint32_t>(buf.size()));
    asm volatile("" : : "r"(hn) : "memory");
    tn = std::min(tn, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("FNV-1a over 1 MiB on the %s (fastest of 15): metered %.3f ms, unmetered %.3f ms, metering cost x%.2f%s\n",
              tier_name(compiled), tm * 1e3, tp * 1e3, tm / tp, hm == hp ? "" : " (HASHES DIFFER)");
  std::printf("  native (-O2): %.3f ms; %s metered / native = %.2f, unmetered / native = %.2f%s\n", tn * 1e3,
              tier_name(compiled), tm / tn, tp / tn, hn == hm ? "" : " (HASH DIFFERS FROM NATIVE)");
  return tm;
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

struct UpperRun {
  double seconds;
  bool right;  // the output is the input in upper case, byte for byte
};

Bytes upper_expected() {
  Bytes out;
  for (std::size_t i = 0; i < kUpperBytes; ++i) out.push_back(static_cast<std::uint8_t>('A' + i % 26));
  return out;
}

UpperRun upper_on(bool compiled, engine::Prepared::Metering metering) {
  auto eng = engine_on(compiled);
  engine::Linker linker(eng);
  // The timed runs only count what is emitted; one more run afterwards keeps the bytes.
  static std::uint64_t emitted = 0;
  static Bytes kept;
  static bool keep = false;
  (void)linker.define("skerrow", "emit", {{engine::ValType::I32, engine::ValType::I32}, {}},
                      [](engine::Store& store, const std::uint64_t* a, std::uint64_t*) -> std::optional<std::string> {
                        emitted += a[1];
                        if (keep) {
                          Bytes piece;
                          if (auto f = store.read_memory(a[0], a[1], &piece); !f) return f.error().message;
                          kept.insert(kept.end(), piece.begin(), piece.end());
                        }
                        return std::nullopt;
                      });
  auto m = prepare(linker, read_file(std::string(TOLVANE_SOURCE_DIR) + "/tests/data/wasm/upper.wat"), compiled,
                   metering);
  engine::Store store(eng);
  store.set_fuel(UINT64_MAX / 2);
  store.set_epoch_deadline(UINT64_MAX);
  if (auto f = store.instantiate(m); !f) std::printf("instantiate: %s\n", f.error().message.c_str());
  auto alloc = *store.func("alloc", {{engine::ValType::I32}, {engine::ValType::I32}});
  auto run = *store.func("run", {{engine::ValType::I32, engine::ValType::I32}, {}});
  const Bytes input = upper_input();
  std::vector<std::uint64_t> out;
  (void)store.call(alloc, {input.size()}, &out);
  const std::uint64_t ptr = out.at(0);
  double best = 1e9;
  emitted = 0;
  for (int i = 0; i < 300; ++i) {
    (void)store.write_memory(ptr, input.data(), input.size());
    const auto t0 = Clock::now();
    if (auto f = store.call(run, {ptr, input.size()}, nullptr); !f) std::printf("run: %s\n", f.error().message.c_str());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const bool right_length = emitted == 300 * kUpperBytes;
  keep = true;
  kept.clear();
  (void)store.write_memory(ptr, input.data(), input.size());
  if (auto f = store.call(run, {ptr, input.size()}, nullptr); !f) std::printf("run: %s\n", f.error().message.c_str());
  keep = false;
  return {best, right_length && kept == upper_expected()};
}

void upper_case() {
  Bytes text(kUpperBytes);
  double tn = 1e9;
  for (int i = 0; i < 2000; ++i) {
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<std::uint8_t>('a' + k % 26);
    const auto t0 = Clock::now();
    native_upper(text.data(), text.size());
    asm volatile("" : : "r"(text.data()) : "memory");
    tn = std::min(tn, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("ASCII upper-case over 10 KiB, native (-O2, fastest of 2000): %.2f us\n", tn * 1e6);
  for (bool compiled : {false, true}) {
    const UpperRun metered = upper_on(compiled, engine::Prepared::Metering::On);
    const UpperRun plain = upper_on(compiled, engine::Prepared::Metering::Off);
    std::printf("  %s (fastest of 300): metered %.2f us, unmetered %.2f us, metering cost x%.2f; metered / native = %.2f%s\n",
                tier_name(compiled), metered.seconds * 1e6, plain.seconds * 1e6, metered.seconds / plain.seconds,
                metered.seconds / tn, metered.right && plain.right ? "" : " (WRONG OUTPUT)");
  }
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
    // The first lookup of a process also asks the compiler and wasm2c for their versions (part
    // of the cache's key); a second seal shows the cost without them.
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
  std::fflush(stdout);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cache_dir = settings.cache_dir;
  char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("seal-cached"),
                        const_cast<char*>(name.c_str()), const_cast<char*>(cache_dir.c_str()), nullptr};
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("  cached, in a fresh process: the process failed\n");
  std::filesystem::remove_all(dir);
}

void compile() {
  compile_times("compile, small module (upper-case sample)", "small");
  compile_times("compile, large module (SQLite from @sqlite.org/sqlite-wasm)", "large");
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Casts per second of wall time, and per second of CPU time the threads got: on a busy machine
// the threads get less than a core each, which the wall-time rate alone would show as poor
// scaling.
void scaling(const Skerrow& sk, const Sealed& empty) {
  const Bytes input(64, 7);
  struct Rate {
    double per_second;
    double per_cpu_second;
  };
  auto rate = [&](int threads) {
    const auto per_thread = std::chrono::milliseconds(1000);
    std::vector<std::thread> pool;
    std::vector<std::uint64_t> counts(threads);
    std::vector<double> cpu(threads);
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Counted in a local: neighbouring counters of a shared vector would put every thread on
        // one cache line once per cast.
        std::uint64_t n = 0;
        const double cpu_start = thread_cpu_seconds();
        while (Clock::now() - start < per_thread) {
          auto [receipt, result] = sk.cast_audited(empty, input);
          if (!result && t == 0 && n == 0) std::printf("cast failed: %s\n", result.error().to_string().c_str());
          ++n;
        }
        counts[t] = n;
        cpu[t] = thread_cpu_seconds() - cpu_start;
      });
    for (auto& th : pool) th.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::uint64_t total = 0;
    double cpu_total = 0;
    for (auto c : counts) total += c;
    std::printf("  %d thread%s over %.2f s: CPU time per thread", threads, threads == 1 ? "" : "s", wall);
    for (double c : cpu) {
      std::printf(" %.2f", c);
      cpu_total += c;
    }
    std::printf(" s\n");
    return Rate{total / wall, cpu_total > 0 ? total / cpu_total : 0};
  };
  const Rate one = rate(1);
  const Rate four = rate(4);
  const Rate eight = rate(8);
  std::printf("scaling, empty casts on one runtime: 1 thread %.0f casts/s, 4 threads %.0f casts/s, 8 threads %.0f casts/s\n",
              one.per_second, four.per_second, eight.per_second);
  std::printf("  per CPU second: 1 thread %.0f, 4 threads %.0f, 8 threads %.0f casts\n", one.per_cpu_second,
              four.per_cpu_second, eight.per_cpu_second);
  std::printf("8 threads / 1 thread: %.2f (%.2f per CPU second: 1.00 is perfect scaling)\n",
              eight.per_second / one.per_second, eight.per_cpu_second / one.per_cpu_second);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "seal-cached" && argc == 4) return seal_cached(argv[2], argv[3]);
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
      cast_overhead(on.tier, *on.sk, *on.sealed);
      std::thread([&] { cast_overhead(on.tier, *on.sk, *on.sealed); }).join();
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
