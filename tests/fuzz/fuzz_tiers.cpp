// The same module on both tiers: a small stack machine in WebAssembly runs the fuzzer's bytes as
// its program (arithmetic, loads and stores anywhere, memory growth, restarts until the fuel runs
// out, recursion past the call-depth bound, indirect calls through null and mistyped entries,
// floats). The interpreter and the compiled code must agree on the result, the fuel used, the
// memory size and the trap.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skerrow/engine/compiled.h"
#include "skerrow/engine/engine.h"

namespace {

constexpr const char* kMachine = R"((module
  (memory (export "memory") 1)
  (type $un (func (param i32) (result i32)))
  (type $bin (func (param i32 i32) (result i32)))
  (table 4 funcref)
  (elem (i32.const 0) $double $square $pair)
  (global $top (mut i32) (i32.const 4096))
  (func $double (type $un) (i32.shl (local.get 0) (i32.const 1)))
  (func $square (type $un) (i32.mul (local.get 0) (local.get 0)))
  (func $pair (type $bin) (i32.add (local.get 0) (local.get 1)))
  (func $rec (param $d i32) (result i32)
    (if (result i32) (i32.eqz (local.get $d))
      (then (i32.const 1))
      (else (i32.add (i32.const 1) (call $rec (i32.sub (local.get $d) (i32.const 1)))))))
  (func (export "alloc") (param $n i32) (result i32)
    (global.get $top)
    (global.set $top (i32.add (global.get $top) (local.get $n))))
  (func (export "run") (param $p i32) (param $n i32) (result i32)
    (local $pc i32) (local $acc i32) (local $op i32) (local $arg i32)
    (block $end
      (loop $next
        (br_if $end (i32.ge_u (local.get $pc) (local.get $n)))
        (local.set $op (i32.load8_u (i32.add (local.get $p) (local.get $pc))))
        (local.set $arg (i32.load8_u (i32.add (local.get $p) (i32.add (local.get $pc) (i32.const 1)))))
        (local.set $pc (i32.add (local.get $pc) (i32.const 2)))
        (block $b9 (block $b8 (block $b7 (block $b6 (block $b5
        (block $b4 (block $b3 (block $b2 (block $b1 (block $b0
          (br_table $b0 $b1 $b2 $b3 $b4 $b5 $b6 $b7 $b8 $b9 (i32.rem_u (local.get $op) (i32.const 10))))
          (local.set $acc (i32.add (local.get $acc) (local.get $arg)))
          (br $next))
          (local.set $acc (i32.mul (local.get $acc) (i32.add (local.get $arg) (i32.const 1))))
          (br $next))
          (local.set $acc (i32.div_u (local.get $acc) (local.get $arg)))
          (br $next))
          (local.set $acc (i32.load (i32.add (i32.mul (local.get $acc) (i32.const 97)) (local.get $arg))))
          (br $next))
          (i32.store (i32.shl (local.get $arg) (i32.const 8)) (local.get $acc))
          (br $next))
          (local.set $acc (i32.add (local.get $acc) (memory.grow (i32.and (local.get $arg) (i32.const 3)))))
          (br $next))
          (if (i32.and (local.get $arg) (i32.const 1)) (then (local.set $pc (i32.const 0))))
          (br $next))
          (local.set $acc (i32.add (local.get $acc) (call $rec (i32.shl (local.get $arg) (i32.const 3)))))
          (br $next))
          (local.set $acc (call_indirect (type $un) (local.get $acc) (i32.and (local.get $arg) (i32.const 3))))
          (br $next))
        (local.set $acc (i32.xor (local.get $acc)
          (i32.reinterpret_f32 (f32.div (f32.sqrt (f32.convert_i32_s (local.get $acc)))
                                        (f32.convert_i32_u (local.get $arg))))))
        (br $next)))
    (local.get $acc))
))";

struct Outcome {
  bool failed = false;
  engine::StopKind kind = engine::StopKind::Other;
  std::string message;
  uint64_t result = 0;
  uint64_t fuel_used = 0;
  uint64_t memory = 0;
};

// What both tiers share of a trap's text: the interpreter adds details after a colon.
std::string category(const std::string& m) { return m.substr(0, m.find(':')); }

struct Fixture {
  std::shared_ptr<engine::Engine> eng = std::make_shared<engine::Engine>(engine::Config{});
  std::unique_ptr<engine::Linker> linker = std::make_unique<engine::Linker>(eng);
  std::shared_ptr<const engine::Prepared> interpreted, native;

  Fixture() {
    const std::vector<uint8_t> src(kMachine, kMachine + std::char_traits<char>::length(kMachine));
    char tmpl[] = "/tmp/skerrow-fuzz-code-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    engine::compiled::Settings s;
    s.enabled = false;
    engine::compiled::configure(s);
    engine::Failure f;
    interpreted = engine::Prepared::compile(*linker, src, &f);
    s.enabled = true;
    s.cache_dir = dir + "/code";
    engine::compiled::configure(s);
    native = engine::Prepared::compile(*linker, src, &f);
    if (!interpreted || !native) {
      std::fprintf(stderr, "the machine does not compile: %s\n", f.message.c_str());
      std::abort();
    }
    engine::compiled::wait(*native, std::chrono::minutes(5));
    const auto st = engine::compiled::status(*native);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (st.state != engine::compiled::State::Ready) {
      std::fprintf(stderr, "no compiled tier to compare with: %s\n", st.detail.c_str());
      std::abort();
    }
  }

  Outcome run(const std::shared_ptr<const engine::Prepared>& m, const uint8_t* data, size_t size) {
    Outcome o;
    engine::Store store(eng, nullptr);
    store.set_memory_limiter([](uint64_t, uint64_t want) { return want <= 8 * 65536; });
    const uint64_t budget = 300'000;
    store.set_fuel(budget);
    auto fail = [&](const engine::Failure& f) {
      o.failed = true;
      o.kind = f.kind;
      o.message = category(f.message);
    };
    if (auto f = store.instantiate(m)) {
      fail(*f);
      return o;
    }
    std::string err;
    auto alloc = store.func("alloc", {{engine::ValType::I32}, {engine::ValType::I32}}, &err);
    auto run = store.func("run", {{engine::ValType::I32, engine::ValType::I32}, {engine::ValType::I32}}, &err);
    std::vector<uint64_t> out;
    if (auto f = store.call(*alloc, {size}, &out)) {
      fail(*f);
    } else if (auto w = store.write_memory(out.at(0), data, size)) {
      fail(*w);
    } else if (auto r = store.call(*run, {out.at(0), size}, &out)) {
      fail(*r);
    } else {
      o.result = out.at(0);
    }
    o.fuel_used = budget - store.fuel();
    o.memory = store.memory_size();
    return o;
  }
};

}  // namespace

Fixture& fixture() {
  static Fixture fx;
  return fx;
}

// The compiled code is built before the first input: the build's threads keep state of their own
// that the leak check of a single input would take for a leak.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = fixture();
  if (size > 4096) return 0;
  const Outcome a = fx.run(fx.interpreted, data, size);
  const Outcome b = fx.run(fx.native, data, size);
  if (a.failed != b.failed || a.kind != b.kind || a.message != b.message || a.result != b.result ||
      a.fuel_used != b.fuel_used || a.memory != b.memory) {
    std::fprintf(stderr,
                 "tiers disagree:\n  interpreter: failed %d kind %d '%s' result %llu fuel %llu memory %llu\n"
                 "  compiled:    failed %d kind %d '%s' result %llu fuel %llu memory %llu\n",
                 a.failed, static_cast<int>(a.kind), a.message.c_str(), static_cast<unsigned long long>(a.result),
                 static_cast<unsigned long long>(a.fuel_used), static_cast<unsigned long long>(a.memory), b.failed,
                 static_cast<int>(b.kind), b.message.c_str(), static_cast<unsigned long long>(b.result),
                 static_cast<unsigned long long>(b.fuel_used), static_cast<unsigned long long>(b.memory));
    std::abort();
  }
  return 0;
}
