// Sandbox figures: cast overhead, metering cost, interpreter against native code, and scaling
// across threads. Prints its figures; run build/bench/bench_sandbox.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "skerrow/cast.h"
#include "skerrow/engine/engine.h"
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

void cast_overhead(const std::shared_ptr<Runtime>& rt, const Skerrow& sk, const Sealed& empty) {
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
  std::printf("cast overhead (instantiate, alloc, copy 64 B, empty run, receipt), %d casts:\n", n);
  std::printf("  median %.2f us, p99 %.2f us\n", us[n / 2], us[n * 99 / 100]);
  (void)rt;
}

// The first cast of a thread that has not cast before (a pool thread's first client step).
void first_cast_on_new_thread(const Skerrow& sk, const Sealed& empty) {
  const Bytes input(64, 7);
  std::vector<double> us;
  for (int i = 0; i < 200; ++i)
    std::thread([&] {
      const auto t0 = Clock::now();
      (void)sk.cast_audited(empty, input);
      us.push_back(micros(Clock::now() - t0));
    }).join();
  std::sort(us.begin(), us.end());
  std::printf("first cast on a new thread, %zu threads: median %.2f us, p90 %.2f us\n", us.size(), us[us.size() / 2],
              us[us.size() * 9 / 10]);
}

// A store with the 1 MiB buffer filled, ready to hash.
struct HashStore {
  engine::Store store;
  engine::Func fnv;
  HashStore(const std::shared_ptr<engine::Engine>& eng, const std::shared_ptr<const engine::Prepared>& m)
      : store(eng, nullptr) {
    store.set_fuel(UINT64_MAX / 2);
    if (auto f = store.instantiate(m)) std::printf("instantiate: %s\n", f->message.c_str());
    std::string err;
    const engine::Signature sig{{engine::ValType::I32}, {engine::ValType::I32}};
    auto fill = store.func("fill", sig, &err);
    fnv = *store.func("fnv", sig, &err);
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

void metering_and_native() {
  auto eng = std::make_shared<engine::Engine>(engine::Config{});
  engine::Linker linker(eng);
  engine::Failure f;
  auto metered = engine::Prepared::compile(linker, bytes_of(kHashGuest), &f);
  auto plain = engine::Prepared::compile(linker, bytes_of(kHashGuest), &f, engine::Prepared::Metering::Off);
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
  std::printf("FNV-1a over 1 MiB on the interpreter (fastest of 15): metered %.2f ms, unmetered %.2f ms, ratio %.2f%s\n",
              tm * 1e3, tp * 1e3, tm / tp, hm == hp ? "" : " (HASHES DIFFER)");
  std::printf("native (-O2): %.3f ms; interpreter metered / native = %.0f, unmetered / native = %.0f%s\n", tn * 1e3,
              tm / tn, tp / tn, hn == hm ? "" : " (HASH DIFFERS FROM NATIVE)");
}

void scaling(const Skerrow& sk, const Sealed& empty) {
  const Bytes input(64, 7);
  auto rate = [&](int threads) {
    const auto per_thread = std::chrono::milliseconds(1000);
    std::vector<std::thread> pool;
    std::vector<std::uint64_t> counts(threads);
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        while (Clock::now() - start < per_thread) {
          auto [receipt, result] = sk.cast_audited(empty, input);
          if (!result && t == 0 && counts[t] == 0) std::printf("cast failed: %s\n", result.error().to_string().c_str());
          ++counts[t];
        }
      });
    for (auto& th : pool) th.join();
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    return total / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double one = rate(1);
  const double four = rate(4);
  const double eight = rate(8);
  std::printf("scaling, empty casts on one runtime: 1 thread %.0f casts/s, 4 threads %.0f casts/s, 8 threads %.0f casts/s\n",
              one, four, eight);
  std::printf("8 threads / 1 thread: %.2f\n", eight / one);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto rt = Runtime::create().value();
  Caps caps = Caps::defaults();
  Skerrow sk = Skerrow::on(rt, caps, std::make_shared<NullHost>()).value();
  Sealed empty = rt->seal(bytes_of(kEmptyGuest)).value();
  if (only.empty() || only == "overhead") {
    // Once on the main thread and once on another: the main thread's heap behaves differently.
    cast_overhead(rt, sk, empty);
    std::thread([&] { cast_overhead(rt, sk, empty); }).join();
    first_cast_on_new_thread(sk, empty);
  }
  if (only.empty() || only == "metering") metering_and_native();
  if (only.empty() || only == "scaling") scaling(sk, empty);
  return 0;
}
