// The engine adapter and the metering pass, driven through guests in the text format.
#include "skerrow/engine/engine.h"
#include "reentrant_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_call.h"
#include "wasm_fixture.h"

namespace {

using engine::Failure;
using engine::Prepared;
using engine::Signature;
using engine::StopKind;
using engine::ValType;

using skerrow::testing::bytes_of;
using skerrow::testing::call;
using skerrow::testing::kI32ToI32;
using skerrow::testing::kVoidToI32;
using skerrow::testing::Outcome;
using skerrow::testing::fixture;

// One engine with a linker built on it, so the stores, modules and host functions of a test share
// the same engine. Imports are checked while compiling: a host function has to be defined on the
// linker before compile is called for a module that imports it.
struct Rig {
  std::shared_ptr<engine::Engine> eng;
  std::unique_ptr<engine::Linker> linker;

  explicit Rig(engine::Config cfg = {}) {
    eng = std::make_shared<engine::Engine>(cfg);
    linker = std::make_unique<engine::Linker>(eng);
  }

  // A failed compile is recorded with its message but doesn't end the test; the caller then holds
  // a null pointer. Metering is on unless the caller turns it off, so fuel is counted by default.
  std::shared_ptr<const Prepared> compile(const std::vector<uint8_t>& b,
                                          Prepared::Metering m = Prepared::Metering::On) {
    auto p = Prepared::compile(*linker, b, m);
    EXPECT_TRUE(p) << p.error().message;
    return p ? p.value() : nullptr;
  }
  // Returns the message of a compile that is expected to fail. If the source compiles after all,
  // that is recorded as a failure and the result is empty, which callers can check for as well.
  std::string compile_error(const std::string& src) {
    auto p = Prepared::compile(*linker, bytes_of(src));
    EXPECT_FALSE(p);
    return p ? "" : p.error().message;
  }
};

// Instantiation is paid from the tank: fill it first.
std::optional<Failure> start(engine::Store& store, const std::shared_ptr<const Prepared>& m) {
  // This amount never shows up in a test's figures: the call helper fills the tank again with its
  // own amount before it runs the function, and works out fuel_used from that. The result is empty
  // on success, so ASSERT_FALSE(start(...)) reads as "no failure".
  store.set_fuel(10'000'000);
  auto started = store.instantiate(m);
  if (!started) return std::move(started).error();
  return std::nullopt;
}


TEST(Engine, HostImportCallsBackIntoGuestDuringACall) {
  Rig rig;
  // The host import asks the guest's allocator for room, writes into it, and returns the offset;
  // the outer call must continue with its own locals intact.
  ASSERT_TRUE(rig.linker->define(
      "skerrow", "give", {{ValType::I32}, {ValType::I64}},
      skerrow::testing::give_from_guest));
  auto m = rig.compile(bytes_of(R"((module
    (import "skerrow" "give" (func $give (param i32) (result i64)))
    (memory (export "memory") 1)
    (global $top (mut i32) (i32.const 1024))
    (func (export "alloc") (param $n i32) (result i32)
      (global.get $top)
      (global.set $top (i32.add (global.get $top) (local.get $n))))
    (func (export "run") (param $k i32) (result i32)
      (local $packed i64) (local $ptr i32)
      (local.set $packed (call $give (i32.const 3)))
      (local.set $ptr (i32.wrap_i64 (i64.shr_u (local.get $packed) (i64.const 32))))
      ;; bytes written by the host + the caller's own argument, still intact
      (i32.add (i32.load8_u (i32.add (local.get $ptr) (i32.const 2))) (local.get $k))))
  )"));
  engine::Store store(rig.eng);
  ASSERT_FALSE(start(store, m));
  // The third byte the host writes must be 0x5a. With the outer argument 7 the sum is 90 + 7 = 97,
  // so a write to the wrong place or a local lost during the nested call would change it.
  Outcome r = call(store, "run", kI32ToI32, {7});
  ASSERT_FALSE(r.failure) << r.failure->message;
  EXPECT_EQ(r.result, 0x5au + 7);
  // The allocator ran: the next allocation starts after the host's buffer.
  Outcome a = call(store, "alloc", kI32ToI32, {0});
  // alloc returns the old top, and asking for 0 bytes doesn't move it: 1024 + the 3 bytes the host
  // asked for = 1027.
  EXPECT_EQ(a.result, 1027u);
}

// Known operator counts: every operator costs 1 except nop, drop, block, loop, end, else,
// unreachable and return.
constexpr const char* kCounted = R"((module
  (func (export "straight") (result i32)        ;; 4
    (nop) (drop (i32.const 9)) (i32.add (i32.const 1) (i32.const 2)))
  (func (export "loop") (param $n i32) (result i32)   ;; 2 + n * 9 + 4 + 1
    (local $i i32)
    (local.set $i (i32.const 0))
    (block $out
      (loop $l
        (br_if $out (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
    (local.get $i))
  (func (export "branches") (param $x i32) (result i32) ;; x != 0: 2 + 1; x == 0: 2 + 3
    (if (result i32) (local.get $x)
      (then (i32.const 10))
      (else (return (i32.add (i32.const 20) (i32.const 1))))))
  (func (export "early") (param $x i32) (result i32)    ;; taken br_if skips the rest: 3; else 3 + 3
    (block $b (result i32)
      (br_if $b (i32.const 5) (local.get $x))
      (drop)
      (i32.mul (i32.const 6) (i32.const 7))))
  (func (export "no_else") (param $x i32) (result i32)  ;; 2 + (x != 0: 2) + 3
    (local $r i32)
    (if (local.get $x) (then (local.set $r (i32.const 3))))
    (i32.add (local.get $r) (i32.const 1)))
  (func (export "arm_exit") (param $x i32) (result i32) ;; x == 0: 2 + 3; 1: 2 + 4 + 2 + 3; 2: 2 + 4 + 3
    (local $r i32)
    (if (local.get $x)
      (then
        (br_if 0 (i32.eq (local.get $x) (i32.const 2)))  ;; leaves the if without its arm's end
        (local.set $r (i32.const 5))))
    (i32.add (local.get $r) (i32.const 1)))
  (func (export "arm_table") (param $x i32) (result i32) ;; x == 0: 2 + 2 + 1; 1: 2 + 4 + 1; 2: 2 + 4 + 2 + 1
    (local $r i32)
    (block $out
      (if (local.get $x)  ;; x = 1 leaves the block, x = 2 takes the default: the if
        (then (br_table $out 0 (i32.sub (local.get $x) (i32.const 1)))))
      (local.set $r (i32.const 8)))
    (local.get $r))
))";

TEST(Engine, FuelMatchesOperatorCountInTextAndBinaryForm) {
  struct Case {
    const char* name;
    std::vector<uint64_t> args;
    Signature sig;
    uint64_t fuel;
    // Checked beside the fuel, so that injected code which counts correctly but disturbs a branch
    // or a value is noticed too.
    uint64_t result;
  };
  // Fuel is written as the sum of the parts that run. For loop(10), setting $i costs 2; each full
  // round costs 9, four for the exit test and five for the increment and the br; the last test,
  // which leaves the loop, costs 4 and the final local.get 1: 2 + 90 + 4 + 1 = 97. For
  // arm_exit(2), 2 reach the if, 4 run up to the br_if that leaves it, and 3 follow: 9, without
  // the 2 that were skipped.
  const std::vector<Case> cases = {
      {"straight", {}, kVoidToI32, 4, 3},
      {"loop", {0}, kI32ToI32, 2 + 4 + 1, 0},
      {"loop", {10}, kI32ToI32, 2 + 10 * 9 + 4 + 1, 10},
      {"branches", {1}, kI32ToI32, 3, 10},
      {"branches", {0}, kI32ToI32, 5, 21},
      {"early", {1}, kI32ToI32, 3, 5},
      {"early", {0}, kI32ToI32, 6, 42},
      {"no_else", {0}, kI32ToI32, 5, 1},
      {"no_else", {1}, kI32ToI32, 7, 4},
      {"arm_exit", {0}, kI32ToI32, 5, 1},
      {"arm_exit", {1}, kI32ToI32, 11, 6},
      {"arm_exit", {2}, kI32ToI32, 9, 1},
      {"arm_table", {0}, kI32ToI32, 5, 8},
      {"arm_table", {1}, kI32ToI32, 7, 0},
      {"arm_table", {2}, kI32ToI32, 9, 8},
  };
  Rig rig;
  auto text = rig.compile(bytes_of(kCounted));
  // The same cases run on both modules, so counted.wasm has to hold functions with the names,
  // operator counts and results of kCounted. A change to the text needs the same change in the
  // fixture.
  auto binary = rig.compile(fixture("counted.wasm"));
  for (const auto& m : {text, binary}) {
    for (const Case& c : cases) {
      engine::Store store(rig.eng);
      ASSERT_FALSE(start(store, m));
      Outcome r = call(store, c.name, c.sig, c.args);
      ASSERT_FALSE(r.failure) << c.name << ": " << r.failure->message;
      EXPECT_EQ(r.result, c.result) << c.name;
      EXPECT_EQ(r.fuel_used, c.fuel) << c.name << "(" << (c.args.empty() ? 0 : c.args[0]) << ")";
    }
  }
}

}  // namespace

namespace {

// Guests that run into one limit each. Neither the memory nor the table declares a maximum, so the
// host's limits decide how far they grow. In deep the addition waits for the inner call, which
// keeps every frame alive, and there is no base case. In spin_nested the branch back to the loop
// starts inside a block, whose end is never reached.
constexpr const char* kHostile = R"((module
  (memory (export "memory") 1)
  (table 1 funcref)
  (func (export "spin") (loop $l (br $l)))
  (func (export "spin_nested") (loop $l (block (br_if $l (i32.const 1)))))
  (func $deep (export "deep") (param i32) (result i32)
    (i32.add (i32.const 1) (call $deep (local.get 0))))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "grow_table") (param i32) (result i32) (table.grow 0 (ref.null func) (local.get 0)))
  (func (export "fill") (param i32) (result i32)
    (memory.fill (i32.const 0) (i32.const 1) (local.get 0)) (i32.const 0))
  (func (export "div0") (result i32) (i32.div_u (i32.const 1) (i32.const 0)))
  (func (export "nan") (result i32) (i32.reinterpret_f32 (f32.div (f32.const 0) (f32.const 0))))
))";

TEST(Engine, StopsAreToldApart) {
  // With a single slot, a second store must be turned away as long as the first one lives, and the
  // slot's return can be seen once it is gone.
  Rig rig(engine::Config{.pool_slots = 1});
  auto m = rig.compile(bytes_of(kHostile));
  const Signature& kVoid = skerrow::testing::kVoid;
  {
    engine::Store store(rig.eng);
    ASSERT_FALSE(start(store, m));
    Outcome r;
    for (const char* spin : {"spin", "spin_nested"}) {
      r = call(store, spin, kVoid, {}, 50'000);
      ASSERT_TRUE(r.failure) << spin;
      EXPECT_EQ(r.failure->kind, StopKind::OutOfFuel) << spin;
      // A guest that runs dry must have used exactly what it was given, with nothing left over and
      // nothing overdrawn. The second round also shows that the same store can run again after the
      // first stop.
      EXPECT_EQ(r.fuel_used, 50'000u) << spin;
    }

    // A second store finds the only slot taken.
    engine::Store other(rig.eng);
    // This has to happen inside the block, while the first store still holds the slot.
    auto busy = start(other, m);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind, StopKind::NoSlot);

    // The store stays usable after a trap; the deadline stops a guest with fuel to spare.
    store.set_epoch_deadline(1);
    // The deadline is one tick away, so this single step reaches it before the guest starts. The
    // test needs no timer and no second thread.
    rig.eng->increment_epoch();
    r = call(store, "spin", kVoid, {}, 1'000'000'000);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, StopKind::Interrupt);
    // Of 1,000,000,000 fuel the guest may burn no more than two slices before the interrupt takes
    // hold. The default slice size applies because this rig sets only pool_slots.
    EXPECT_LE(r.fuel_used, 2 * engine::Config{}.fuel_slice);

    // Moves the deadline far out of reach, so that the stops below come from the guest itself and
    // not from the tick above.
    store.set_epoch_deadline(1000);
    // Each level costs four operators, so this fuel would pay for about 250 million levels. The
    // recursion has to end on its depth rather than on an empty tank.
    r = call(store, "deep", kI32ToI32, {0}, 1'000'000'000);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, StopKind::Other);
    r = call(store, "div0", kVoidToI32, {});
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, StopKind::Other);
    // Endless recursion and division by zero share the kind Other; only the message tells them
    // apart.
    EXPECT_NE(r.failure->message.find("divide by zero"), std::string::npos) << r.failure->message;
  }
  // Both stores are gone: the slot is free again.
  EXPECT_EQ(rig.eng->slots_in_use(), 0u);
  engine::Store again(rig.eng);
  EXPECT_FALSE(start(again, m));
}

// A thread keeps the slot it gave back for its next cast; that must never keep out the cast of
// another thread.
TEST(Engine, ASlotKeptByAnIdleThreadDoesNotFillThePool) {
  Rig rig(engine::Config{.pool_slots = 1});
  auto m = rig.compile(bytes_of(kHostile));
  std::thread([&] {
    engine::Store store(rig.eng);
    EXPECT_FALSE(start(store, m));
  }).join();
  // The join guarantees that the thread's store has been destroyed by now, so the count must
  // already be back at zero.
  EXPECT_EQ(rig.eng->slots_in_use(), 0u);
  engine::Store here(rig.eng);
  EXPECT_FALSE(start(here, m));
  EXPECT_EQ(rig.eng->slots_in_use(), 1u);
  // The opposite case: a slot held by a living store does count, and a store on another thread is
  // refused. ASSERT_TRUE leaves only the lambda, which is enough to keep the next line from
  // reading an empty optional.
  std::thread([&] {
    engine::Store other(rig.eng);
    auto busy = start(other, m);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind, StopKind::NoSlot);
  }).join();
}

TEST(Engine, MemoryGrowsOnlyThroughTheLimiterAndTablesStopAtTheirCap) {
  Rig rig(engine::Config{.max_table_elements = 10});
  auto m = rig.compile(bytes_of(kHostile));
  engine::Store store(rig.eng);
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  store.set_memory_limiter([&](uint64_t cur, uint64_t want) {
    asked.emplace_back(cur, want);
    // Allows up to three pages. The calls are recorded whether they are granted or refused.
    return want <= 3 * 65536;
  });
  ASSERT_FALSE(start(store, m));
  EXPECT_EQ(call(store, "grow", kI32ToI32, {2}).result, 1u);
  // From three pages to four is over the limit. A refused growth is no trap: the guest gets -1,
  // read here as an unsigned 32-bit value, and the size stays as it was.
  EXPECT_EQ(call(store, "grow", kI32ToI32, {1}).result, 0xffffffffu);
  EXPECT_EQ(store.memory_size(), 3u * 65536);
  ASSERT_EQ(asked.size(), 3u);  // instantiation, then each growth
  EXPECT_EQ(asked[0], std::make_pair(uint64_t{0}, uint64_t{65536}));
  EXPECT_EQ(asked[2], std::make_pair(uint64_t{3 * 65536}, uint64_t{4 * 65536}));

  // The table starts with one element, so nine more reach the cap of 10 exactly, and the old size
  // 1 is returned. One more would make 11 and gives -1.
  EXPECT_EQ(call(store, "grow_table", kI32ToI32, {9}).result, 1u);
  EXPECT_EQ(call(store, "grow_table", kI32ToI32, {1}).result, 0xffffffffu);

  // A limiter that refuses the initial memory fails the instantiation.
  engine::Store small(rig.eng);
  small.set_memory_limiter([](uint64_t, uint64_t) { return false; });
  EXPECT_TRUE(start(small, m));
}

TEST(Engine, BulkOperationsPayByLengthAndFloatsCarryCanonicalNaN) {
  Rig rig;
  auto m = rig.compile(bytes_of(kHostile));
  engine::Store store(rig.eng);
  ASSERT_FALSE(start(store, m));
  const uint64_t small = call(store, "fill", kI32ToI32, {0}).fuel_used;
  const uint64_t big = call(store, "fill", kI32ToI32, {65536}).fuel_used;
  // The difference cancels the fixed cost of the operators and leaves only the charge for length.
  // 65536 bytes fill the single page exactly, so the larger call stays within bounds.
  EXPECT_EQ(big - small, 65536 / engine::kBulkBytesPerFuel);
  // 0/0 on x86 hardware gives a NaN with the sign bit set, 0xffc00000. The positive pattern
  // expected here makes the bits a guest can read the same on every machine.
  EXPECT_EQ(call(store, "nan", kVoidToI32, {}).result, 0x7fc00000u);
}

TEST(Engine, MeteredModulesReturnWhatUnmeteredOnesReturn) {
  Rig rig;
  const auto src = fixture("compute.wat");
  auto metered = rig.compile(src);
  auto plain = rig.compile(src, Prepared::Metering::Off);
  struct Case {
    const char* name;
    uint64_t arg;
  };
  for (const Case& c : {Case{"fib", 20}, Case{"sieve", 5000}, Case{"hash", 4096}, Case{"switch", 3},
                        Case{"switch", 17}, Case{"indirect", 2}, Case{"floats", 9}}) {
    // Separate stores keep memory changes made by one variant from reaching the other.
    engine::Store a(rig.eng), b(rig.eng);
    ASSERT_FALSE(start(a, metered));
    ASSERT_FALSE(start(b, plain));
    Outcome ra = call(a, c.name, kI32ToI32, {c.arg}, 100'000'000);
    Outcome rb = call(b, c.name, kI32ToI32, {c.arg}, 100'000'000);
    ASSERT_FALSE(ra.failure) << c.name << ": " << ra.failure->message;
    ASSERT_FALSE(rb.failure) << c.name << ": " << rb.failure->message;
    EXPECT_EQ(ra.result, rb.result) << c.name;
    // Guards the comparison itself: if metering did nothing, the test would compare two plain
    // modules and pass.
    EXPECT_GT(ra.fuel_used, 0u) << c.name;
  }
}

TEST(Engine, RejectsWhatItCannotMeterOrLink) {
  Rig rig;
  // Takes two i32, while the case below imports it with one, so the name is found but the type is
  // not. The body never runs, since none of these modules gets as far as being instantiated.
  ASSERT_TRUE(rig.linker->define("skerrow", "emit", {{ValType::I32, ValType::I32}, {}},
                                  [](engine::Store&, const uint64_t*, uint64_t*) { return std::nullopt; }));
  struct Case {
    const char* src;
    const char* says;
  };
  // An empty `says` is found in any message, so those cases ask only that compiling fails with
  // some text. The last one is binary: a valid header, then a type section that claims five bytes
  // and has none.
  const Case cases[] = {
      {"(module (import \"__skerrow_meter\" \"refuel\" (func)))", "reserved"},
      {"(module (import \"skerrow\" \"emit\" (func (param i32))))", "incompatible import type"},
      {"(module (import \"skerrow\" \"nope\" (func)))", "unknown import"},
      {"(module (import \"skerrow\" \"mem\" (memory 1)))", "only functions"},
      {"(module (func (return_call 0)))", "return_call"},
      {"(module (memory 1 1 shared))", ""},
      {"(module (func (result i32) (i64.const 1)))", "type mismatch"},
      {"(module", ""},
      {"\0asm\x01\0\0\0\x01\x05", ""},
  };
  for (const Case& c : cases) {
    // length stops at the first zero byte, which for the binary case is the very first, so it
    // gives 0 and the real size of ten bytes is added. Another binary case would have to be ten
    // bytes long as well, or bring its own size.
    const std::string src(c.src, c.src + std::char_traits<char>::length(c.src) +
                                     (c.src[0] == '\0' ? 10 : 0));
    std::string msg = rig.compile_error(src);
    EXPECT_FALSE(msg.empty()) << c.src;
    EXPECT_NE(msg.find(c.says), std::string::npos) << c.src << " -> " << msg;
  }
  // A name of a megabyte is shown by its start and its length, not copied whole into the error.
  const std::string long_name = "\xc3\xa9" + std::string(1 << 20, 'x');
  const std::string msg =
      rig.compile_error(R"((module (import "skerrow" ")" + long_name + R"(" (func))))");
  EXPECT_NE(msg.find("unknown import: `skerrow::"), std::string::npos) << msg.substr(0, 300);
  // The length counts bytes of the module and field name together: 9 for "skerrow::", 2 for the
  // accented letter and 1,048,576 for the x's make 1,048,587.
  EXPECT_NE(msg.find("(1048587 bytes)"), std::string::npos) << msg.substr(0, 300);
  EXPECT_LT(msg.size(), 400u);
}

TEST(Engine, GuestStopsWhenACallBackTrappedEvenIfTheHostCarriesOn) {
  Rig rig;
  ASSERT_TRUE(rig.linker->define("skerrow", "careless", {{}, {}},
                                  [](engine::Store& s, const uint64_t*, uint64_t*) -> std::optional<std::string> {
                                    auto boom = s.func("boom", {{}, {}});
                                    (void)s.call(*boom, {}, nullptr);  // traps; ignored
                                    // Reports success to the guest although the nested call
                                    // trapped. Without a check by the engine, run would go on and
                                    // return 1.
                                    return std::nullopt;
                                  }));
  auto m = rig.compile(bytes_of(R"((module (import "skerrow" "careless" (func $c))
    (func (export "boom") (unreachable))
    (func (export "run") (result i32) (call $c) (i32.const 1))))"));
  engine::Store store(rig.eng);
  ASSERT_FALSE(start(store, m));
  Outcome r = call(store, "run", kVoidToI32, {});
  ASSERT_TRUE(r.failure);
  // The outer call has to fail with the message of the inner trap, so the original cause isn't
  // lost on the way out.
  EXPECT_NE(r.failure->message.find("unreachable"), std::string::npos) << r.failure->message;
  // The store stays usable afterwards.
  EXPECT_TRUE(call(store, "boom", {{}, {}}, {}).failure);
}

TEST(Engine, HostImportReadsAndSetsFuelExactly) {
  Rig rig;
  uint64_t seen = 0;
  ASSERT_TRUE(rig.linker->define("skerrow", "tune", {{}, {}},
                                  [&](engine::Store& s, const uint64_t*, uint64_t*) -> std::optional<std::string> {
                                    seen = s.fuel();
                                    // The guest must go on with this value, not with a count saved
                                    // before the import was called: 1000 - 2 = 998 is seen, 898 is
                                    // set, and 1000 - 898 = 102 is what the caller finds used.
                                    s.set_fuel(seen - 100);
                                    return std::nullopt;
                                  }));
  auto m = rig.compile(bytes_of(R"((module (import "skerrow" "tune" (func $t))
    (func (export "run") (result i32) (call $t) (i32.const 1))))"));
  engine::Store store(rig.eng);
  ASSERT_FALSE(start(store, m));
  Outcome r = call(store, "run", kVoidToI32, {}, 1000);
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(seen, 1000u - 2);  // call and i32.const, paid at entry
  EXPECT_EQ(r.fuel_used, 2u + 100u);
}

}  // namespace
