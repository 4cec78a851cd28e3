// The compiled tier against the interpreter: the same modules on both tiers must agree on
// results, fuel and traps; the code cache must only load what it built; modules the C
// translator cannot take stay on the interpreter.
#include "skerrow/engine/compiled.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "skerrow/engine/engine.h"
#include "engine_call.h"
#include "reentrant_host.h"

namespace {

namespace fs = std::filesystem;
using engine::Failure;
using engine::Prepared;
using engine::Signature;
using engine::StopKind;
using engine::ValType;
namespace compiled = engine::compiled;

// Upper bound for a single compiled::wait. The tests assert that the wait returns true, so a build
// that takes longer fails the test instead of hanging it.
constexpr auto kBuildTimeout = std::chrono::seconds(180);

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Reads the whole file in binary mode, so its bytes arrive unaltered. The stream is not checked: a
// file that cannot be opened gives an empty vector, not an error at this point.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA) + "/wasm/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private cache folder per test, removed afterwards.
struct CacheFolder {
  // The "code" folder inside the temporary one. Its parent leaves room for files that belong to a
  // test but not to the cache.
  fs::path dir;
  CacheFolder() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/skerrow-code-test-XXXXXX";
    dir = mkdtemp(tmpl);
    // Only the path is formed here; the folder is not created. That way a test can check the
    // permissions the compiled tier itself gives it.
    dir /= "code";
  }
  // Removes the parent, which is the folder mkdtemp made, so anything a test placed beside "code"
  // goes too.
  ~CacheFolder() { fs::remove_all(dir.parent_path()); }
  // Returns a fresh value each time. Tests may change the compiler or translator in their copy
  // without touching another engine's settings.
  compiled::Settings settings(bool enabled = true) const {
    compiled::Settings s;
    s.enabled = enabled;
    s.cache_dir = dir.string();
    return s;
  }
};

using skerrow::testing::call;
using skerrow::testing::kI32ToI32;
using skerrow::testing::kVoid;
using skerrow::testing::kVoidToI32;
using skerrow::testing::Outcome;

// An engine and its import table, made with the compiled tier's settings.
struct TierEngine {
  std::shared_ptr<engine::Engine> eng;
  std::unique_ptr<engine::Linker> linker;
  // The engine comes first because the linker is built from it. Stores must later be made from
  // this same `eng` to run modules prepared through this linker.
  explicit TierEngine(compiled::Settings settings) {
    engine::Config config;
    config.compiled = std::move(settings);
    eng = std::make_shared<engine::Engine>(config);
    linker = std::make_unique<engine::Linker>(eng);
  }
};

// Both tiers side by side: `interpreted` never gets compiled code, `native` waits for it.
struct Tiers {
  // Declared before the two engines because their initialisers call cache.settings(). Members are
  // destroyed in reverse order, so the folder is removed only after both engines are gone.
  CacheFolder cache;
  TierEngine interpreted{cache.settings(false)};
  TierEngine native{cache.settings(true)};

  // Loops over the tiers pass their index: 0 converts to false and picks the interpreter, 1 picks
  // the compiled side.
  TierEngine& of(bool native_tier) { return native_tier ? native : interpreted; }

  void define_hosts() {
    // Both linkers get the same definitions, so a difference between the tiers cannot come from
    // the host functions.
    for (TierEngine* side : {&interpreted, &native}) {
      engine::Linker& linker = *side->linker;
      // A host import that calls back into the guest's allocator and writes into its memory.
      ASSERT_TRUE(linker.define(
          "skerrow", "give", {{ValType::I32}, {ValType::I64}},
          skerrow::testing::give_from_guest));
      // A host import that ignores a trap of the guest it called back into.
      ASSERT_TRUE(linker.define("skerrow", "careless", {{}, {}},
                                 [](engine::Store& s, const uint64_t*, uint64_t*) -> std::optional<std::string> {
                                   // The lookup finds "boom" only in modules that export it. The
                                   // call's failure is dropped and nullopt reports success, so the
                                   // calling guest sees a host function that worked.
                                   auto boom = s.func("boom", kVoid);
                                   if (boom) (void)s.call(*boom, {}, nullptr);
                                   return std::nullopt;
                                 }));
      ASSERT_TRUE(linker.define("skerrow", "fail", {{}, {}},
                                 [](engine::Store&, const uint64_t*, uint64_t*) -> std::optional<std::string> {
                                   // A returned string is the host function's failure message,
                                   // where nullopt would mean success.
                                   return std::string("host says no");
                                 }));
    }
  }

  // Prepares the bytes on the chosen tier and returns null if that fails. It returns a value, so
  // it can only use EXPECT checks, and callers must assert that the pointer is set before using
  // it.
  std::shared_ptr<const Prepared> compile(const std::vector<uint8_t>& b, bool native_tier,
                                          Prepared::Metering metering = Prepared::Metering::On) {
    auto made = Prepared::compile(*of(native_tier).linker, b, metering);
    EXPECT_TRUE(made) << made.error().message;
    std::shared_ptr<const Prepared> p = made ? made.value() : nullptr;
    if (!p) return p;
    if (native_tier) {
      // Modules without native code still run on the interpreter. Without this wait and the check
      // for Ready, a test could compare the interpreter with itself and pass.
      EXPECT_TRUE(compiled::wait(*p, kBuildTimeout));
      const compiled::Status st = compiled::status(*p);
      EXPECT_EQ(st.state, compiled::State::Ready) << st.detail;
    }
    return p;
  }
};

// The interpreter adds where an access went out of bounds; the category is what both tiers share.
std::string category(const std::string& message) { return message.substr(0, message.find(':')); }

// One page of memory and a two-slot table: slot 0 holds $boom, slot 1 stays null. $boom takes and
// returns nothing, so calling it through a type with an i32 result is a mismatch. "alloc" only
// moves $top upwards: with $top at 1024, alloc(3) returns 1024 and leaves 1027. "callback" takes
// the pointer from the upper 32 bits of what $give returns and reads the third byte there. "spin"
// and "deep" have no exit of their own, so a limit from outside has to end them.
constexpr const char* kHostile = R"((module
  (import "skerrow" "give" (func $give (param i32) (result i64)))
  (import "skerrow" "careless" (func $careless))
  (import "skerrow" "fail" (func $fail))
  (memory (export "memory") 1)
  (global $top (mut i32) (i32.const 1024))
  (table 2 funcref)
  (elem (i32.const 0) $boom)
  (elem $spare func $boom)
  (func (export "alloc") (param $n i32) (result i32)
    (global.get $top)
    (global.set $top (i32.add (global.get $top) (local.get $n))))
  (func (export "spin") (result i32) (loop $l (br $l)) (i32.const 0))
  (func (export "spin_nested") (result i32) (loop $l (block (br_if $l (i32.const 1)))) (i32.const 0))
  (func $deep (export "deep") (param i32) (result i32)
    (i32.add (i32.const 1) (call $deep (local.get 0))))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "grow_storm") (param $n i32) (result i32)
    (loop $l
      (drop (memory.grow (i32.const 1)))
      (br_if $l (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
    (memory.size))
  (func (export "grow_table") (param i32) (result i32) (table.grow 0 (ref.null func) (local.get 0)))
  (func (export "fill") (param i32) (result i32)
    (memory.fill (i32.const 0) (i32.const 1) (local.get 0)) (i32.const 0))
  (func (export "div0") (result i32) (i32.div_u (i32.const 1) (i32.const 0)))
  (func (export "overflow") (result i32) (i32.div_s (i32.const 0x80000000) (i32.const -1)))
  (func (export "convert") (result i32) (i32.trunc_f32_s (f32.const nan)))
  (func (export "nan") (result i32) (i32.reinterpret_f32 (f32.div (f32.const 0) (f32.const 0))))
  (func (export "oob") (param i32) (result i32) (i32.load (local.get 0)))
  (func (export "null_call") (result i32) (call_indirect (result i32) (i32.const 1)))
  (func (export "table_get") (param i32) (result i32) (ref.is_null (table.get 0 (local.get 0))))
  (func (export "table_set") (param i32) (result i32) (table.set 0 (local.get 0) (ref.null func)) (i32.const 0))
  (func (export "table_fill") (param i32) (result i32)
    (table.fill 0 (i32.const 1) (ref.null func) (local.get 0)) (i32.const 0))
  (func (export "table_copy") (param i32) (result i32)
    (table.copy (local.get 0) (i32.const 0) (i32.const 1)) (i32.const 0))
  (func (export "table_init") (param i32) (result i32)
    (table.init 0 $spare (local.get 0) (i32.const 0) (i32.const 1)) (i32.const 0))
  (func (export "indirect") (param i32) (result i32) (call_indirect (result i32) (local.get 0)))
  (func $boom (export "boom") (unreachable))
  (func (export "callback") (param $k i32) (result i32)
    (local $packed i64) (local $ptr i32)
    (local.set $packed (call $give (i32.const 3)))
    (local.set $ptr (i32.wrap_i64 (i64.shr_u (local.get $packed) (i64.const 32))))
    (i32.add (i32.load8_u (i32.add (local.get $ptr) (i32.const 2))) (local.get $k)))
  (func (export "ignores_trap") (result i32) (call $careless) (i32.const 1))
  (func (export "host_fails") (result i32) (call $fail) (i32.const 1))
))";

struct Row {
  const char* module;  // "counted", "compute" or "hostile"
  const char* name;
  // The signature the call asks for, which need not be the one the module exports; a mismatch is a
  // case worth a row.
  Signature sig;
  std::vector<uint64_t> args;
  uint64_t fuel;
  bool same_fuel = true;  // false where the tiers' native stacks set the depth of a trap
};

// Rows hold no expected results. Each one runs on both tiers, and only agreement is checked, so a
// mistake shared by both tiers would pass here.
TEST(CompiledTier, AgreesWithTheInterpreterOnEveryModule) {
  Tiers t;
  t.define_hosts();
  struct Module {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Module> modules = {
      {"counted", fixture("counted.wat")}, {"compute", fixture("compute.wat")}, {"hostile", bytes_of(kHostile)}};
  // Many rows sit in pairs on either side of a limit. One page is 65536 bytes: a four-byte load at
  // 65532 ends exactly at the limit, at 65533 it ends one byte past. "fill" with 65536 covers the
  // page, with 65537 it goes over. The table has two slots, so index 1 is the last and index 2 is
  // outside. The final two rows ask for an export that does not exist and for "alloc" without its
  // parameter.
  const std::vector<Row> rows = {
      {"counted", "straight", kVoidToI32, {}, 1000},
      {"counted", "loop", kI32ToI32, {0}, 1000},
      {"counted", "loop", kI32ToI32, {10}, 1000},
      {"counted", "branches", kI32ToI32, {1}, 1000},
      {"counted", "branches", kI32ToI32, {0}, 1000},
      {"counted", "early", kI32ToI32, {1}, 1000},
      {"counted", "early", kI32ToI32, {0}, 1000},
      {"counted", "no_else", kI32ToI32, {1}, 1000},
      {"counted", "arm_exit", kI32ToI32, {2}, 1000},
      {"counted", "arm_table", kI32ToI32, {2}, 1000},
      {"counted", "loop", kI32ToI32, {1000}, 500},  // runs dry half way
      {"compute", "fib", kI32ToI32, {20}, 100'000'000},
      {"compute", "sieve", kI32ToI32, {5000}, 100'000'000},
      {"compute", "hash", kI32ToI32, {4096}, 100'000'000},
      {"compute", "switch", kI32ToI32, {3}, 100'000'000},
      {"compute", "switch", kI32ToI32, {17}, 100'000'000},
      {"compute", "indirect", kI32ToI32, {2}, 100'000'000},
      {"compute", "floats", kI32ToI32, {9}, 100'000'000},
      {"hostile", "spin", kVoidToI32, {}, 50'000},
      {"hostile", "spin_nested", kVoidToI32, {}, 50'000},
      {"hostile", "deep", kI32ToI32, {0}, 1'000'000'000},
      {"hostile", "grow", kI32ToI32, {2}, 1000},
      {"hostile", "grow", kI32ToI32, {100000}, 1000},
      {"hostile", "grow_storm", kI32ToI32, {1000}, 1'000'000},
      {"hostile", "grow_table", kI32ToI32, {9}, 1000},
      {"hostile", "grow_table", kI32ToI32, {200000}, 1000},
      {"hostile", "fill", kI32ToI32, {65536}, 1'000'000},
      {"hostile", "fill", kI32ToI32, {65537}, 1'000'000},
      {"hostile", "div0", kVoidToI32, {}, 1000},
      {"hostile", "overflow", kVoidToI32, {}, 1000},
      {"hostile", "convert", kVoidToI32, {}, 1000},
      {"hostile", "nan", kVoidToI32, {}, 1000},
      {"hostile", "oob", kI32ToI32, {65533}, 1000},
      {"hostile", "oob", kI32ToI32, {65532}, 1000},
      {"hostile", "null_call", kVoidToI32, {}, 1000},
      {"hostile", "table_get", kI32ToI32, {1}, 1000},
      {"hostile", "table_get", kI32ToI32, {2}, 1000},
      {"hostile", "table_set", kI32ToI32, {2}, 1000},
      {"hostile", "table_fill", kI32ToI32, {2}, 1000},
      {"hostile", "table_copy", kI32ToI32, {2}, 1000},
      {"hostile", "table_init", kI32ToI32, {2}, 1000},
      {"hostile", "indirect", kI32ToI32, {0}, 1000},  // a function of another type
      {"hostile", "indirect", kI32ToI32, {1}, 1000},  // a null element
      {"hostile", "indirect", kI32ToI32, {2}, 1000},  // past the table's end
      {"hostile", "boom", kVoid, {}, 1000},
      {"hostile", "callback", kI32ToI32, {7}, 100'000},
      {"hostile", "ignores_trap", kVoidToI32, {}, 100'000},
      {"hostile", "host_fails", kVoidToI32, {}, 100'000},
      {"hostile", "missing", kVoidToI32, {}, 1000},
      {"hostile", "alloc", kVoidToI32, {}, 1000},
  };
  // Each module is prepared once per tier and shared by its rows. The first of the pair is for the
  // interpreter, the second is the compiled one.
  std::map<std::string, std::pair<std::shared_ptr<const Prepared>, std::shared_ptr<const Prepared>>> built;
  for (const Module& m : modules) built[m.name] = {t.compile(m.bytes, false), t.compile(m.bytes, true)};

  for (const Row& row : rows) {
    const std::string label = std::string(row.module) + "." + row.name + "(" +
                              (row.args.empty() ? "" : std::to_string(row.args[0])) + ")";
    // at() throws for a module name that is not in the map, so a misspelt row cannot slip by
    // unnoticed.
    auto [interp_module, native_module] = built.at(row.module);
    ASSERT_TRUE(interp_module && native_module) << label;
    Outcome out[2];
    uint64_t memory[2] = {};
    for (int tier = 0; tier < 2; ++tier) {
      // A new store for each run, so globals, memory and table changes of one row cannot reach the
      // next. It ends with this pass of the loop, which is why the memory size is copied out.
      engine::Store store(t.of(tier).eng);
      // Allows 16 pages, 1,048,576 bytes. "grow_storm" starts with one page and asks for one more
      // 1000 times, so at most 15 requests can succeed. A refused memory.grow answers -1 and does
      // not trap, so the loop carries on.
      store.set_memory_limiter([](uint64_t, uint64_t want) { return want <= 16 * 65536; });
      store.set_fuel(1'000'000);  // instantiation is paid from the tank
      // Far away, so that the endless loops end on their fuel and not on the epoch.
      store.set_epoch_deadline(1'000'000);
      ASSERT_TRUE(store.instantiate(tier ? native_module : interp_module)) << label;
      out[tier] = call(store, row.name, row.sig, row.args, row.fuel);
      memory[tier] = store.memory_size();
    }
    const Outcome& a = out[0];
    const Outcome& b = out[1];
    // Checked on its own first, because kind and message can only be read when both sides failed.
    EXPECT_EQ(a.failure.has_value(), b.failure.has_value()) << label;
    if (a.failure && b.failure) {
      EXPECT_EQ(a.failure->kind, b.failure->kind) << label;
      // Only the interpreter's message is cut. The compiled tier must give the bare category, so
      // added detail on its side fails the row.
      EXPECT_EQ(category(a.failure->message), b.failure->message) << label;
    }
    // Compared for failed calls as well, so both tiers must also leave the same value behind after
    // a trap.
    EXPECT_EQ(a.result, b.result) << label;
    if (row.same_fuel) {
      EXPECT_EQ(a.fuel_used, b.fuel_used) << label;
    }
    // Catches a tier that grew memory differently even where the results agree, for instance when
    // the call ended in a trap.
    EXPECT_EQ(memory[0], memory[1]) << label;
  }
  // Guards the whole comparison: the compiled tier must really have been used at some point.
  EXPECT_TRUE(compiled::tiers_seen().compiled);
}

// A start function runs during instantiation on either tier: it pays from the tank, may grow
// memory, and a trap in it (out of fuel included) fails the instantiation instead of the process.
TEST(CompiledTier, StartFunctionsRunAlikeOnBothTiers) {
  Tiers t;
  struct StartRow {
    const char* label;
    const char* wat;
    uint64_t get;             // what "get" answers after a successful start
    const char* trap;         // or the text instantiation fails with
    // Read only for rows with a trap text; successful rows leave the default.
    StopKind kind = StopKind::Other;
  };
  // "grows" starts with one page. memory.grow(2) returns the old size 1 and leaves three pages, so
  // address 131072, the start of the third page, becomes writable. "get" then gives 1 * 100 + 3 *
  // 10 + 7 = 137. "traps" goes round its loop ten times before the unreachable, so fuel is spent
  // before the trap and the two tiers can be compared on it.
  const std::vector<StartRow> rows = {
      {"stores", R"((module (memory 1)
         (func $s (i32.store8 (i32.const 0) (i32.const 65))) (start $s)
         (func (export "get") (result i32) (i32.load8_u (i32.const 0)))))",
       65, nullptr},
      {"grows", R"((module (memory 1 4) (global $old (mut i32) (i32.const -1))
         (func $s (global.set $old (memory.grow (i32.const 2))) (i32.store (i32.const 131072) (i32.const 7)))
         (start $s)
         (func (export "get") (result i32)
           (i32.add (i32.mul (global.get $old) (i32.const 100))
                    (i32.add (i32.mul (memory.size) (i32.const 10)) (i32.load (i32.const 131072)))))))",
       137, nullptr},
      {"traps", R"((module (memory 1)
         (func $s (local $i i32)
           (loop $l (br_if $l (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 10))))
           (unreachable))
         (start $s)
         (func (export "get") (result i32) (i32.const 1))))",
       0, "unreachable executed"},
      {"runs dry", R"((module (memory 1) (func $s (loop $l (br $l))) (start $s)
         (func (export "get") (result i32) (i32.const 1))))",
       0, "all fuel consumed by WebAssembly", StopKind::OutOfFuel},
  };
  // Pays for instantiation and the start function together, and is finite so that the endless
  // start function stops.
  constexpr uint64_t kTank = 50'000;
  for (const StartRow& row : rows) {
    auto interp_module = t.compile(bytes_of(row.wat), false);
    auto native_module = t.compile(bytes_of(row.wat), true);
    ASSERT_TRUE(interp_module && native_module) << row.label;
    uint64_t start_fuel[2] = {};
    for (int tier = 0; tier < 2; ++tier) {
      const std::string label = std::string(row.label) + (tier ? " compiled" : " interpreted");
      engine::Store store(t.of(tier).eng);
      store.set_memory_limiter([](uint64_t, uint64_t want) { return want <= 16 * 65536; });
      store.set_fuel(kTank);
      store.set_epoch_deadline(1'000'000);
      // True means the instance was made, despite the variable's name; error() holds the reason
      // only when it is false.
      const auto failed = store.instantiate(tier ? native_module : interp_module);
      // Taken before "get" is called, so the figure covers instantiation alone. It is recorded for
      // failed instantiations too.
      start_fuel[tier] = kTank - store.fuel();
      if (row.trap) {
        ASSERT_FALSE(failed) << label;
        EXPECT_EQ(failed.error().message, row.trap) << label;
        EXPECT_EQ(failed.error().kind, row.kind) << label;
        // Nothing of a failed instance can be called.
        EXPECT_TRUE(call(store, "get", kVoidToI32, {}).failure) << label;
        // Goes on to the other tier. The fuel comparison after the loop still covers rows that
        // trap.
        continue;
      }
      ASSERT_TRUE(failed) << label << ": " << failed.error().message;
      const Outcome got = call(store, "get", kVoidToI32, {});
      ASSERT_FALSE(got.failure) << label << ": " << got.failure->message;
      EXPECT_EQ(got.result, row.get) << label;
    }
    // Two zeros would also be equal, so this first proves that the start function was charged at
    // all.
    EXPECT_GT(start_fuel[0], 0u) << row.label;
    EXPECT_EQ(start_fuel[0], start_fuel[1]) << row.label;
  }
}

// wasm2c gives two imports of one name one C function: the glue defines it once, and the module
// reaches compiled code with both imports answered.
TEST(CompiledTier, AModuleImportingOneFunctionTwiceIsCompiled) {
  Tiers t;
  ASSERT_TRUE(t.native.linker->define("skerrow", "next", {{ValType::I32}, {ValType::I32}},
                                [](engine::Store&, const uint64_t* args, uint64_t* results) -> std::optional<std::string> {
                                  // The cast keeps the result within 32 bits: 0xffffffff plus 1
                                  // wraps to 0 and does not spill into the upper half of the slot.
                                  results[0] = static_cast<uint32_t>(args[0] + 1);
                                  return std::nullopt;
                                }));
  // $a feeds $b and each adds one, so 40 becomes 41 and then 42. The answer is right only if both
  // imports reach the host function.
  const char* wat = R"((module
    (import "skerrow" "next" (func $a (param i32) (result i32)))
    (import "skerrow" "next" (func $b (param i32) (result i32)))
    (func (export "twice") (param i32) (result i32) (call $b (call $a (local.get 0))))))";
  auto native_module = t.compile(bytes_of(wat), true);
  ASSERT_TRUE(native_module);
  engine::Store store(t.native.eng);
  store.set_fuel(1'000'000);
  store.set_epoch_deadline(1'000'000);
  ASSERT_TRUE(store.instantiate(native_module));
  const Outcome got = call(store, "twice", kI32ToI32, {40});
  ASSERT_FALSE(got.failure) << got.failure->message;
  EXPECT_EQ(got.result, 42u);
}

// Freed guest memories go back to this thread's pool, with their pages or without: either way
// the next guest must find nothing of the last one, also in pages it grows into.
TEST(CompiledTier, APooledMemoryComesBackZeroed) {
  Tiers t;
  // "dirty" fills every page it has with 0xa5. "leftovers" adds one to $found for each eight-byte
  // word that is not zero, so one stray byte is enough to be noticed. With at most 256 pages the
  // size in bytes is 16,777,216, which fits an i32.
  const char* wat = R"((module (memory 1 256)
    (func (export "dirty") (param $pages i32) (result i32)
      (drop (memory.grow (local.get $pages)))
      (memory.fill (i32.const 0) (i32.const 0xa5) (i32.mul (memory.size) (i32.const 65536)))
      (memory.size))
    ;; Grows like "dirty" and counts the bytes that are not zero, eight at a time.
    (func (export "leftovers") (param $pages i32) (result i32)
      (local $at i32) (local $end i32) (local $found i32)
      (drop (memory.grow (local.get $pages)))
      (local.set $end (i32.mul (memory.size) (i32.const 65536)))
      (block $done (loop $next
        (br_if $done (i32.ge_u (local.get $at) (local.get $end)))
        (if (i64.ne (i64.load (local.get $at)) (i64.const 0))
          (then (local.set $found (i32.add (local.get $found) (i32.const 1)))))
        (local.set $at (i32.add (local.get $at) (i32.const 8)))
        (br $next)))
      (local.get $found))))";
  auto native_module = t.compile(bytes_of(wat), true);
  ASSERT_TRUE(native_module);
  // The store is local, so its memory is freed when the lambda returns and the next run can
  // receive it. Keeping the store alive between runs would defeat the test.
  auto run = [&](const char* name, uint64_t pages) {
    engine::Store store(t.native.eng);
    store.set_fuel(1'000'000'000);
    store.set_epoch_deadline(1'000'000);
    EXPECT_TRUE(store.instantiate(native_module));
    return call(store, name, kI32ToI32, {pages}, 1'000'000'000);
  };
  // A memory small enough to keep its pages, and one so large that they go back to the kernel.
  for (uint64_t pages : {20u, 200u}) {
    const Outcome dirty = run("dirty", pages);
    ASSERT_FALSE(dirty.failure) << pages << ": " << dirty.failure->message;
    // The guest drops the result of memory.grow, so a refused growth would go unseen. The size
    // proves that the added pages existed and were filled.
    ASSERT_EQ(dirty.result, pages + 1);
    const Outcome left = run("leftovers", pages);
    ASSERT_FALSE(left.failure) << pages << ": " << left.failure->message;
    EXPECT_EQ(left.result, 0u) << pages;
  }
}

// Four builds of the same bytes: a fresh one, one from the cache, one after the cached file is
// altered, and one more from the repaired cache.
TEST(CompiledTier, SecondBuildLoadsFromTheCacheAndAnAlteredFileIsRebuilt) {
  // Debian gives users with a group of their own the umask 002: the compiler's output is then
  // group-writable, and must still be taken (and cached privately).
  const mode_t umask_before = umask(0002);
  // The umask belongs to the whole process. The destructor puts it back on every way out,
  // including the early return of a failed ASSERT.
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { umask(mask); }
  } restore{umask_before};
  Tiers t;
  const auto src = fixture("counted.wat");
  auto first = t.compile(src, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(compiled::status(*first).from_cache);

  // The folder is the user's alone, and holds the code with its digest.
  struct stat st;
  ASSERT_EQ(stat(t.cache.dir.c_str(), &st), 0);
  // The mask drops the file type bits. Under umask 002 a folder made with mode 0777 would end up
  // as 0775, so 0700 shows that the mode was restricted on purpose.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::path so;
  for (const auto& e : fs::directory_iterator(t.cache.dir)) {
    // The digest file ends in ".so.sha256", whose extension is ".sha256", so only the code itself
    // matches.
    if (e.path().extension() == ".so") so = e.path();
  }
  ASSERT_FALSE(so.empty());
  ASSERT_TRUE(fs::exists(so.string() + ".sha256"));
  ASSERT_EQ(stat(so.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = t.compile(src, true);
  ASSERT_TRUE(second);
  EXPECT_TRUE(compiled::status(*second).from_cache) << compiled::status(*second).detail;

  // One byte changed in the cached code: refused, rebuilt, and the rebuilt code runs.
  {
    // Opening for both reading and writing keeps the contents; writing alone would empty the file.
    // The length stays the same, and the block closes the stream so the byte is on file before the
    // next build reads it.
    std::fstream f(so, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x7f');
  }
  auto third = t.compile(src, true);
  ASSERT_TRUE(third);
  // The altered file must be turned down without failing the module: compile has already checked
  // that the state is Ready.
  EXPECT_FALSE(compiled::status(*third).from_cache);
  engine::Store store(t.native.eng);
  store.set_fuel(1'000'000);
  store.set_epoch_deadline(1'000'000);
  ASSERT_TRUE(store.instantiate(third));
  EXPECT_EQ(call(store, "loop", kI32ToI32, {10}, 1000).result, 10u);
  // The cache holds the good code again.
  auto fourth = t.compile(src, true);
  ASSERT_TRUE(fourth);
  // Shows that the rebuild replaced both the code and its digest; a stale digest would make this
  // build miss the cache again.
  EXPECT_TRUE(compiled::status(*fourth).from_cache);
}

TEST(CompiledTier, ModulesTheTranslatorCannotTakeRunOnTheInterpreter) {
  Tiers t;
  // Calls Prepared::compile directly, because the helper in Tiers expects every native build to
  // end up Ready.
  auto made = Prepared::compile(*t.native.linker, bytes_of(R"((module
    (func (export "lanes") (result i32)
      (i32x4.extract_lane 2 (i32x4.add (v128.const i32x4 1 2 3 4) (v128.const i32x4 10 20 30 40))))))"));
  ASSERT_TRUE(made) << made.error().message;
  const auto simd = made.value();
  // The wait is also true when no native code came out of it. It says the attempt is over, and
  // status says how it ended.
  ASSERT_TRUE(compiled::wait(*simd, kBuildTimeout));
  EXPECT_EQ(compiled::status(*simd).state, compiled::State::Unavailable);
  EXPECT_NE(compiled::status(*simd).detail.find("SIMD"), std::string::npos);
  engine::Store store(t.native.eng);
  store.set_fuel(1'000'000);
  store.set_epoch_deadline(1'000'000);
  ASSERT_TRUE(store.instantiate(simd));
  Outcome r = call(store, "lanes", kVoidToI32, {}, 1000);
  ASSERT_FALSE(r.failure) << r.failure->message;
  // Lanes count from zero, so lane 2 is 3 + 30 = 33. The interpreter gives the answer although the
  // module was prepared for the compiled tier.
  EXPECT_EQ(r.result, 33u);

  // Without a C compiler the tier says which package brings it.
  compiled::Settings none = t.cache.settings();
  // Shares the cache folder with `t`, but nothing in this test has built counted.wat there, so no
  // cached copy can hide the missing compiler.
  none.compiler = "/nonexistent/cc";
  TierEngine without_compiler(none);
  auto made_plain = Prepared::compile(*without_compiler.linker, fixture("counted.wat"));
  ASSERT_TRUE(made_plain);
  const auto plain = made_plain.value();
  ASSERT_TRUE(compiled::wait(*plain, kBuildTimeout));
  EXPECT_EQ(compiled::status(*plain).state, compiled::State::Unavailable);
  EXPECT_NE(compiled::status(*plain).detail.find("build-essential"), std::string::npos);
  // describe works from the settings alone, without a module, and must name the package as well.
  EXPECT_NE(compiled::describe(none).find("build-essential"), std::string::npos) << compiled::describe(none);

  // A wasm2c of another version emits code the runtime header does not fit: refused at discovery.
  const fs::path other = t.cache.dir.parent_path() / "wasm2c";
  std::ofstream(other) << "#!/bin/sh\n[ \"$1\" = --version ] && echo 1.0.34 && exit 0\nexit 1\n";
  ::chmod(other.c_str(), 0755);
  compiled::Settings newer = t.cache.settings();
  newer.translator = other.string();
  TierEngine other_translator(newer);
  auto made_refused = Prepared::compile(*other_translator.linker, fixture("counted.wat"));
  ASSERT_TRUE(made_refused);
  const auto refused = made_refused.value();
  ASSERT_TRUE(compiled::wait(*refused, kBuildTimeout));
  EXPECT_EQ(compiled::status(*refused).state, compiled::State::Unavailable);
  // The whole text is compared, so both version numbers must appear: the one found and the one
  // required.
  EXPECT_EQ(compiled::status(*refused).detail,
            "wasm2c 1.0.34 is not 1.0.32, the version the compiled tier's runtime header is written for");
}

}  // namespace
