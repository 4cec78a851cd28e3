// Modules written as an attacker would: each must end with its one clear error, inside a time
// and memory ceiling far below what it would take unchecked, and leave the process running.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cast_rig.h"
#include "skerrow/engine/compiled.h"
#include "skerrow/engine/meter.h"

namespace skerrow::testing {
namespace {

using Limits = engine::meter::ModuleLimits;

// ---- a small writer of binary modules ----

void leb(Bytes& out, std::uint64_t v) {
  // Writes unsigned LEB128: seven bits a byte, lowest first, with the high bit set while more
  // follow. 300 becomes 0xac 0x02. The test comes after the first byte, so that zero still writes
  // one.
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
}

// A vector section: the count, then `each` that many times.
Bytes repeated(std::uint64_t count, const Bytes& each) {
  Bytes out;
  leb(out, count);
  // The final size is known, and reserving it spares the million-entry cases repeated
  // reallocation.
  out.reserve(out.size() + count * each.size());
  for (std::uint64_t i = 0; i < count; ++i) out.insert(out.end(), each.begin(), each.end());
  return out;
}

// Builds a module by appending sections to the magic number and version 1, and returns itself so
// that calls chain. Nothing is checked, which is what allows modules beyond the limits. The caller
// has to add sections in the order the binary format requires and keep their counts in agreement.
struct Wasm {
  Bytes bytes = {0, 'a', 's', 'm', 1, 0, 0, 0};
  Wasm& section(std::uint8_t id, const Bytes& body) {
    bytes.push_back(id);
    leb(bytes, body.size());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
  // One function type without parameters or results, which becomes type index 0.
  Wasm& void_type() { return section(1, {1, 0x60, 0, 0}); }
  // Declares n functions of type 0, so a type section has to come before it; code() must then
  // supply n bodies if the module is to be valid.
  Wasm& functions(std::uint64_t n) { return section(3, repeated(n, {0})); }
  // One function body per entry: its local declarations, then its code (without the final end).
  Wasm& code(const std::vector<std::pair<Bytes, Bytes>>& bodies) {
    Bytes sec;
    leb(sec, bodies.size());
    for (const auto& [locals, instrs] : bodies) {
      // A body is preceded by its length in bytes, so it is put together on its own before it goes
      // into the section.
      Bytes body = locals;
      body.insert(body.end(), instrs.begin(), instrs.end());
      // The end opcode that closes the function itself; blocks inside the code bring their own.
      body.push_back(0x0b);
      leb(sec, body.size());
      sec.insert(sec.end(), body.begin(), body.end());
    }
    return section(10, sec);
  }
};

// Locals are declared in runs, a count followed by a type, here i32. The total is decls times
// each, while the encoding stays tiny: one run of 10,000,000 locals takes six bytes.
Bytes local_decls(std::uint64_t decls, std::uint64_t each) {
  Bytes out;
  leb(out, decls);
  for (std::uint64_t i = 0; i < decls; ++i) {
    leb(out, each);
    out.push_back(0x7f);
  }
  return out;
}

Bytes nested_blocks(std::uint64_t depth) {
  Bytes code;
  // Opens a block with no result at each level; the second loop closes them all, so a level costs
  // three bytes.
  for (std::uint64_t i = 0; i < depth; ++i) code.insert(code.end(), {0x02, 0x40});
  for (std::uint64_t i = 0; i < depth; ++i) code.push_back(0x0b);
  return code;
}

// The smallest module around one function body, for limits that concern a single function.
Bytes one_function(const Bytes& locals, const Bytes& code) {
  return Wasm().void_type().functions(1).code({{locals, code}}).bytes;
}

// ---- ceilings ----

std::uint64_t peak_rss_mb() {
  rusage u{};
  // Linux reports the peak resident size in kilobytes, hence the division by 1024 for megabytes.
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) / 1024;
}

// Runs `what` and checks that it stayed below the ceilings. The peak can only grow, so the
// ceiling holds for what this step added to the process's peak so far. The time ceiling is
// generous for a loaded machine; the unchecked cases took from seconds to minutes.
void within_ceilings(const std::string& name, std::uint64_t max_mb, const std::function<void()>& what) {
  // The time is compared after the step returns, so a slow step is reported but a hanging one is
  // not cut short. An ASSERT that fails inside the step leaves just the lambda, and the ceilings
  // are still checked.
  constexpr auto kMaxTime = std::chrono::seconds(20);
  const std::uint64_t before = peak_rss_mb();
  const auto t0 = std::chrono::steady_clock::now();
  what();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, kMaxTime) << name;
  EXPECT_LT(peak_rss_mb() - before, max_mb) << name << ": peak memory grew by " << peak_rss_mb() - before << " MB";
}

// The modules go beyond a limit, many by exactly one, and sealing has to fail with an Engine error
// whose text names that limit. The text matters because it shows that the intended limit stopped
// the module and not some other complaint about it.
TEST(Hostile, SealingRefusesWhatExceedsAModulesLimitsBeforeBuildingIt) {
  auto rt = Runtime::create().value();
  struct Case {
    const char* name;
    // A function and not the bytes, so that a large module exists just while its own case runs.
    std::function<Bytes()> module;
    const char* limit;  // the error names it
  };
  const std::vector<Case> cases = {
      {"types", [] { return Wasm().section(1, repeated(Limits::kTypes + 1, {0x60, 0, 0})).bytes; }, "types"},
      {"parameters",
       [] {
         // One function type whose parameter count is one too many; the zero at the end is its
         // empty result list.
         Bytes t = {1, 0x60};
         leb(t, Limits::kParams + 1);
         t.insert(t.end(), Limits::kParams + 1, 0x7f);
         t.push_back(0);
         return Wasm().section(1, t).bytes;
       },
       "parameters"},
      {"results",
       [] {
         // The zero here is the empty parameter list, so the oversized count is that of the
         // results.
         Bytes t = {1, 0x60, 0};
         leb(t, Limits::kResults + 1);
         t.insert(t.end(), Limits::kResults + 1, 0x7f);
         return Wasm().section(1, t).bytes;
       },
       "results"},
      {"imports",
       [] { return Wasm().void_type().section(2, repeated(Limits::kImports + 1, {1, 'm', 1, 'f', 0, 0})).bytes; },
       "imports"},
      {"functions", [] { return Wasm().void_type().functions(Limits::kFunctions + 1).bytes; }, "functions"},
      {"tables", [] { return Wasm().section(4, repeated(Limits::kTables + 1, {0x70, 0, 0})).bytes; }, "tables"},
      {"table size",
       [] {
         // One funcref table whose limits give a minimum size and no maximum.
         Bytes t = {1, 0x70, 0};
         leb(t, Limits::kTableSize + 1);
         return Wasm().section(4, t).bytes;
       },
       "elements in a table"},
      // 1,000 tables of 100,000 elements once took 12 s and 790 MB to instantiate.
      {"many tables",
       [] {
         // The expected text is about the number of tables, so that count is refused whatever size
         // the tables have.
         Bytes each = {0x70, 0};
         leb(each, 100'000);
         return Wasm().section(4, repeated(1000, each)).bytes;
       },
       "tables"},
      {"elements across tables",
       [] {
         // Neither table is refused for its own 60,000 elements; it is their sum of 120,000 that
         // goes too far.
         Bytes each = {0x70, 0};
         leb(each, 60'000);
         return Wasm().section(4, repeated(2, each)).bytes;
       },
       "table elements across the module's tables"},
      {"globals",
       [] { return Wasm().section(6, repeated(Limits::kGlobals + 1, {0x7f, 0, 0x41, 0, 0x0b})).bytes; },
       "globals"},
      {"exports", [] { return Wasm().section(7, repeated(Limits::kExports + 1, {1, 'e', 0, 0})).bytes; }, "exports"},
      {"element segments",
       [] { return Wasm().section(9, repeated(Limits::kElemSegments + 1, {0, 0x41, 0, 0x0b, 0})).bytes; },
       "element segments"},
      // A million data segments once took 7 s and 650 MB to seal.
      {"data segments",
       [] { return Wasm().section(11, repeated(1'000'000, {0, 0x41, 0, 0x0b, 0})).bytes; },
       "data segments"},
      // 10,000,000 locals in 77 bytes once took 10.6 s and 321 MB.
      {"locals", [] { return one_function(local_decls(1, 10'000'000), {}); }, "locals in a function"},
      {"locals in the module",
       [] {
         // Each body holds exactly the locals one function may have, so the per-function limit
         // passes. Rounding the quotient down and adding one always takes the sum over the total:
         // with limits of 10 and 3 it would be 4 bodies and 12 locals.
         std::vector<std::pair<Bytes, Bytes>> bodies(Limits::kTotalLocals / Limits::kLocals + 1,
                                                     {local_decls(1, Limits::kLocals), {}});
         return Wasm().void_type().functions(bodies.size()).code(bodies).bytes;
       },
       "locals in the module"},
      {"body size", [] { return one_function({0}, Bytes(Limits::kBodyBytes, 0x01)); }, "bytes in a function body"},
      {"instructions", [] { return one_function({0}, Bytes(Limits::kInstructions, 0x01)); }, "instructions"},
      {"nesting", [] { return one_function({0}, nested_blocks(Limits::kNesting + 1)); }, "nested blocks"},
      // 20,000 nested empty blocks once overflowed the native stack in the metering pass.
      {"deep nesting", [] { return one_function({0}, nested_blocks(20'000)); }, "nested blocks"},
      {"deep nesting, text",
       [] {
         // The same nesting written as text, which has to be stopped while the text is being read,
         // before a binary form exists.
         std::string wat = "(module (func";
         for (int i = 0; i < 100'000; ++i) wat += " block";
         for (int i = 0; i < 100'000; ++i) wat += " end";
         wat += "))";
         return bytes_of(wat);
       },
       "nested blocks or expressions"},
      {"large text", [] { return bytes_of("(module" + std::string(9 << 20, ' ') + ")"); }, "text-format module"},
      {"deep folded expression, text",
       [] {
         // Each level is the second operand of the i32.add around it, so the depth lies in the
         // parentheses and not in blocks.
         std::string wat = "(module (func (result i32) ";
         for (int i = 0; i < 100'000; ++i) wat += "(i32.add (i32.const 1) ";
         wat += "(i32.const 0)";
         wat += std::string(100'000, ')');
         wat += "))";
         return bytes_of(wat);
       },
       "nested blocks or expressions"},
  };
  for (const Case& c : cases) {
    // Built outside the ceilings, so that they measure sealing and not the making of the test's
    // input.
    const Bytes module = c.module();
    within_ceilings(c.name, 200, [&] {
      auto sealed = rt->seal(module);
      // Returns from the lambda if sealing succeeded, as there would be no error for the next
      // checks to read.
      ASSERT_FALSE(sealed) << c.name;
      EXPECT_EQ(sealed.error().kind(), SkerrowError::Kind::Engine) << c.name;
      EXPECT_NE(sealed.error().to_string().find(c.limit), std::string::npos) << c.name << ": " << sealed.error().to_string();
    });
  }
  // At the limits themselves a module still seals.
  for (const Bytes& module : {one_function(local_decls(1, Limits::kLocals), {}),
                              one_function({0}, nested_blocks(Limits::kNesting))}) {
    auto sealed = rt->seal(module);
    // The message is evaluated when the check fails, so error() is not called on a sealed module.
    EXPECT_TRUE(sealed) << sealed.error().to_string();
  }
}

// The common start of the guest modules, left open for guest() to finish. Table slot 0 holds $down
// and slot 1 holds $forge, which is how both reach themselves through call_indirect; slots 2 and 3
// start out null.
constexpr const char* kGuestHead = R"((module
  (import "skerrow" "emit" (func $emit (param i32 i32)))
  (import "skerrow" "seed" (func $seed (result i64)))
  (type $ii (func (param i32) (result i32)))
  (type $forge (func (param i32 funcref)))
  (memory (export "memory") 1)
  (table $t 4 funcref)
  (elem (i32.const 0) $down $forge)
  ;; A body that starts with a call once left the metering pass with a dangling iterator.
  (func $starts_with_call (call $leaf))
  (func $leaf)
)";

// Completes a module: `body` becomes the code of the exported run, with $i free as a counter, and
// `alloc` is what the exported allocator returns. $down, $forge, $direct and $wide all recurse
// without a base case, so that a call to one of them has to end at the stack limit. $wide adds
// many locals to make each frame large.
std::string guest(const std::string& body, const std::string& alloc = "(i32.const 0)") {
  return std::string(kGuestHead) + "(func (export \"alloc\") (param i32) (result i32) " + alloc + ")\n" + R"(
  (func $down (param $n i32) (result i32)
    (i32.add (i32.const 1) (call_indirect (type $ii) (i32.add (local.get $n) (i32.const 1)) (i32.const 0))))
  ;; Once the recursion returned without a trap, the guest went on with a funcref read from a
  ;; stack slot that held the skipped callee's i32, and stored it.
  (func $forge (param $n i32) (param $f funcref)
    (call_indirect (type $forge) (local.get $n) (local.get $f) (i32.const 1))
    (table.set $t (i32.const 2) (local.get $f))
    (call_indirect (type $forge) (i32.const 0) (ref.null func) (i32.const 2)))
  (func $direct (param $n i32) (result i32) (i32.add (i32.const 1) (call $direct (local.get $n))))
  (func $wide (param $n i32) (result i32)
    (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
    (call $wide (local.get $n)))
  (func (export "run") (param $p i32) (param $len i32) (local $i i32) )" +
         body + "))";
}

TEST(Hostile, CastsEndWithTheirOneErrorAndTheProcessRunsOn) {
  // Far longer than the 50 ms compute budget it is used with, so the effect budget cannot be what
  // ends that case.
  const Duration kLong = Duration::from_secs(60);
  struct Case {
    const char* name;
    std::string module;
    std::function<void(Caps&)> grant;
    SkerrowError::Kind kind;
    // An empty text is found in any string, so such a case is judged by its kind alone.
    const char* text;  // part of the error's text, or empty
  };
  auto plain = [](Caps& c) {
    // The clock is set well beyond the 20 s ceiling, leaving the stack, the memory grant or the
    // fuel to end the case. Those do not depend on the machine's speed, so both tiers can be
    // compared exactly.
    c.max_compute_time = Duration::from_secs(60);
    c.max_fuel = 20'000'000;
  };
  // The last case declares 512 pages, 33,554,432 bytes, which is exactly the default memory grant,
  // and its functions do next to nothing. Its 1000 units of fuel therefore have to run out on
  // setting up the memory.
  const std::vector<Case> cases = {
      {"direct recursion", guest("(drop (call $direct (i32.const 0)))"), plain, SkerrowError::Kind::GuestTrapped,
       "call stack exhausted"},
      {"call_indirect recursion", guest("(drop (call_indirect (type $ii) (i32.const 0) (i32.const 0)))"), plain,
       SkerrowError::Kind::GuestTrapped, "call stack exhausted"},
      {"forged reference", guest("(call_indirect (type $forge) (i32.const 7) (ref.null func) (i32.const 1))"), plain,
       SkerrowError::Kind::GuestTrapped, "call stack exhausted"},
      {"wide frames", guest("(drop (call $wide (i32.const 0)))"), plain, SkerrowError::Kind::GuestTrapped,
       "call stack exhausted"},
      {"loop and br", guest("(loop $l (br $l))"), plain, SkerrowError::Kind::FuelExhausted, ""},
      {"loop and br_if", guest("(loop $l (br_if $l (i32.const 1)))"), plain, SkerrowError::Kind::FuelExhausted, ""},
      {"br_table", guest("(loop $l (block $b (br_table $b $l (i32.const 1))))"), plain,
       SkerrowError::Kind::FuelExhausted, ""},
      {"if in a loop", guest("(loop $l (if (i32.eqz (local.get $i)) (then (br $l))))"), plain,
       SkerrowError::Kind::FuelExhausted, ""},
      {"compute budget",
       guest("(loop $l (br $l))"),
       [](Caps& c) {
         // Fuel and pixie are raised together, out of reach within 50 ms, so that the clock is
         // what stops the loop.
         c.max_fuel = 1'000'000'000'000;
         c.pixie = 100'000'000'000'000;
         c.max_compute_time = Duration::from_millis(50);
       },
       SkerrowError::Kind::ComputeBudgetExceeded, ""},
      // Every host call used to move the deadline to at least one more millisecond away.
      {"cheap host calls",
       guest("(loop $l (call $emit (i32.const 0) (i32.const 0)) (br $l))"),
       [&](Caps& c) {
         c.max_fuel = 1'000'000'000'000;
         c.pixie = 100'000'000'000'000;
         c.max_compute_time = Duration::from_millis(50);
         c.max_effect_time = kLong;
       },
       SkerrowError::Kind::ComputeBudgetExceeded, ""},
      {"memory.grow storm",
       guest("(loop $l (br_if $l (i32.ne (memory.grow (i32.const 1)) (i32.const -1)))) (unreachable)"), plain,
       SkerrowError::Kind::MemoryGrantExceeded, ""},
      {"table.grow storm",
       guest("(loop $l (drop (table.grow $t (ref.null func) (i32.const 100000))) "
             "(local.set $i (i32.add (local.get $i) (i32.const 1))) (br_if $l (i32.lt_u (local.get $i) (i32.const 1000))))"),
       [](Caps& c) {
         c.max_compute_time = Duration::from_secs(60);
         // The loop has at most 1000 rounds of about a dozen instructions. Using up 1,000,000 fuel
         // takes about 1000 a round, so the 100,000 elements added each time have to be paid for.
         c.max_fuel = 1'000'000;
       },
       SkerrowError::Kind::FuelExhausted, ""},
      {"negative allocation", guest("", "(i32.const -5)"), plain, SkerrowError::Kind::GuestTrapped,
       "negative pointer: -5"},
      {"allocation outside memory", guest("", "(i32.const 0x7ffffff0)"), plain, SkerrowError::Kind::GuestTrapped,
       "out of bounds"},
      // The allocator asks the host for a seed, whose reply needs the allocator, and so on.
      {"re-entrant allocator", guest("", "(i32.wrap_i64 (call $seed))"),
       [](Caps& c) {
         // Without this grant the call for a seed would be refused, and the recursion would not
         // begin.
         c.seed = true;
         c.max_compute_time = Duration::from_secs(60);
       },
       SkerrowError::Kind::GuestTrapped, ""},
      {"instantiation paid in fuel",
       std::string(R"((module (memory (export "memory") 512)
         (func (export "alloc") (param i32) (result i32) (i32.const 0))
         (func (export "run") (param i32 i32))))"),
       [](Caps& c) { c.max_fuel = 1000; }, SkerrowError::Kind::FuelExhausted, ""},
  };
  // Every case on the interpreter, then on compiled code: both tiers must end it alike.
  struct Seen {
    std::string error;
    std::uint64_t fuel = 0;
  };
  std::vector<Seen> seen[2];
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char tmpl[] = "/tmp/skerrow-hostile-code-XXXXXX";
  // A new directory for this run, so no compiled code from an earlier run can be picked up.
  const std::filesystem::path cache = mkdtemp(tmpl);
  for (int tier = 0; tier < 2; ++tier) {
    engine::Config config{.pool_slots = 8};
    config.compiled.enabled = tier == 1;
    config.compiled.cache_dir = (cache / "code").string();
    // One rig serves all cases of a tier, so a cast that damaged the runtime would also show in
    // the cases after it.
    Rig rig(config);
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (tier ? " (compiled)" : " (interpreter)");
      Caps caps = Caps::defaults();
      c.grant(caps);
      Sealed sealed = rig.seal(c.module);
      ASSERT_TRUE(sealed.prepared) << name;
      if (tier == 1) {
        // Compilation is waited for here, outside the ceilings, and must have reached Ready.
        // Otherwise a case could count as compiled without having run on compiled code.
        ASSERT_TRUE(engine::compiled::wait(*sealed.prepared, std::chrono::minutes(3))) << name;
        const auto status = engine::compiled::status(*sealed.prepared);
        ASSERT_EQ(status.state, engine::compiled::State::Ready) << name << ": " << status.detail;
      }
      within_ceilings(name, 200, [&] {
        // The receipt comes back even though the cast fails, and gives the fuel used up to that
        // point.
        auto [receipt, result] = rig.cast(caps, bytes_of("input"), &sealed);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().kind(), c.kind) << name << ": " << result.error().to_string();
        EXPECT_NE(result.error().to_string().find(c.text), std::string::npos) << name << ": " << result.error().to_string();
        seen[tier].push_back({result.error().to_string(), receipt.fuel_used});
      });
      // Checked once the lambda has ended and its result is gone: a failed cast must give its slot
      // back, or the pool of 8 would drain over the cases.
      EXPECT_EQ(rig.runtime->engine().slots_in_use(), 0u) << name;
    }
  }
  std::filesystem::remove_all(cache);
  // ASSERT, because the loop indexes both lists by the size of the first.
  ASSERT_EQ(seen[0].size(), seen[1].size());
  for (std::size_t i = 0; i < seen[0].size(); ++i) {
    const Case& c = cases[i];
    // Where the compute budget ends a case, how far it got depends on the clock and the tier.
    if (c.kind == SkerrowError::Kind::ComputeBudgetExceeded) continue;
    EXPECT_EQ(seen[0][i].error, seen[1][i].error) << c.name;
    // Fuel must agree to the unit, so what a guest is charged does not depend on which tier ran
    // it.
    EXPECT_EQ(seen[0][i].fuel, seen[1][i].fuel) << c.name;
  }
}

}  // namespace
}  // namespace skerrow::testing
