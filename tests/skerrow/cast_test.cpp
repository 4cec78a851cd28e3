// Casts: the body, the failure mapping, the receipt and the runtime's counters.
#include "skerrow/cast.h"

#include <gtest/gtest.h>

#include <thread>

#include "cast_rig.h"
#include "skerrow/arith.h"

namespace skerrow {
namespace {

using namespace skerrow::testing;
using Kind = SkerrowError::Kind;

// These tests run small guest programs through a `Rig` and compare what a cast returns with what
// the host and the runtime recorded. `Script` builds the input that the rig's driver module
// carries out, `Caps` sets the limits, and a cast gives back a receipt together with a result, so
// failed casts can be checked for their charges too. Most tests change one limit from the defaults
// and expect one exact error or amount. Tests that read the runtime's counters depend on how many
// casts the same rig has already made.
TEST(Cast, EchoSucceedsWithAFullReceipt) {
  Rig rig;
  Caps caps = Caps::defaults();
  const Bytes input = Script().emit("hello").emit(" world").bytes;
  auto [receipt, result] = rig.cast(caps, input);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result.value(), bytes_of("hello world"));
  EXPECT_EQ(rig.host->emitted, bytes_of("hello world"));
  EXPECT_EQ(receipt.artifact, rig.driver.digest);
  // Emits count calls, while the charge on the next line goes by total size: two calls, but 11
  // bytes in one started KiB.
  EXPECT_EQ(receipt.emits, 2u);
  EXPECT_EQ(receipt.pixie_emitted, 100u);  // one started KiB in total
  EXPECT_GT(receipt.fuel_used, 0u);
  // The first 100 is the cast fee, the second the emitted KiB, and the rest is the metered fuel at
  // 1000 pixie per million.
  EXPECT_EQ(receipt.pixie_spent, 100 + 100 + arith::fuel_price(1000, receipt.fuel_used));
  EXPECT_EQ(receipt.output_hash, artifact_digest(bytes_of("hello world")));
  EXPECT_EQ(receipt.evidence, std::vector<Evidence>{Evidence::Deterministic});
  EXPECT_EQ(rig.runtime->counts().casts_run, 1u);
  EXPECT_EQ(rig.runtime->counts().casts_failed, 0u);
  EXPECT_EQ(rig.runtime->counts().fuel_used, receipt.fuel_used);
  EXPECT_EQ(rig.runtime->engine().slots_in_use(), 0u);
}

TEST(Cast, FailuresMapToTheirErrors) {
  // `grant` edits a copy of the default caps. An empty `text` means that only the error kind is
  // compared.
  struct Case {
    const char* what;
    std::function<void(Caps&)> grant;
    Bytes input;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fuel", [](Caps& c) { c.max_fuel = 1'000'000; }, Script().spin().bytes, Kind::FuelExhausted,
       "fuel exhausted after 1000000 units"},
      {"compute",
       [](Caps& c) {
         // The clock has to be the limit that ends the spin, so the other two are raised out of
         // reach: 50,000,000,000 fuel costs 50,000,000 pixie at 1000 per million, far below the
         // 2^62 granted.
         c.max_compute_time = Duration::from_millis(5);
         c.max_fuel = 50'000'000'000ULL;
         c.pixie = 1ULL << 62;
       },
       Script().spin().bytes, Kind::ComputeBudgetExceeded, "compute budget exceeded (5ms allowed)"},
      {"below the cast fee", [](Caps& c) { c.pixie = 50; }, Script().emit("x").bytes, Kind::OutOfPixie,
       "out of pixie: 101 needed, 50 granted"},
      {"memory then trap", [](Caps& c) { c.max_memory_bytes = 4 * 65536; }, Script().grow(8).trap().bytes,
       Kind::MemoryGrantExceeded, "memory grant exceeded (262144 bytes allowed)"},
      {"trap", [](Caps&) {}, Script().emit("partial").trap().bytes, Kind::GuestTrapped, ""},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case keeps `casts_failed` at exactly 1; a shared one would add up over
    // the table.
    Rig rig;
    Caps caps = Caps::defaults();
    c.grant(caps);
    auto [receipt, result] = rig.cast(caps, c.input);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what << ": " << error_text(result);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().to_string(), c.text) << c.what;
    }
    EXPECT_EQ(rig.runtime->counts().casts_failed, 1u) << c.what;
    EXPECT_EQ(rig.runtime->engine().slots_in_use(), 0u) << c.what;
    // Running out of pixie spends the whole grant and no more: the case below the fee needs 101,
    // but its receipt shows the 50 it was granted.
    if (c.kind == Kind::OutOfPixie) {
      EXPECT_EQ(receipt.pixie_spent, caps.pixie);
    }
    if (c.kind == Kind::FuelExhausted) {
      EXPECT_EQ(receipt.fuel_used, 1'000'000u);
    }
    // Output emitted before a trap still counts: the hash covers "partial" although the result is
    // an error.
    if (c.kind == Kind::GuestTrapped) {
      EXPECT_EQ(receipt.output_hash, artifact_digest(bytes_of("partial")));
    }
  }
}

// Growing by 8 pages cannot fit a grant of 4, yet the guest may carry on after the refusal and
// succeed. Only when a trap follows, as in the failure table, is the refused growth reported as
// the cause, in place of the trap.
TEST(Cast, RefusedMemoryGrowthAloneDoesNotFail) {
  Rig rig;
  Caps caps = Caps::defaults();
  caps.max_memory_bytes = 4 * 65536;
  auto [receipt, result] = rig.cast(caps, Script().grow(8).grow(1).emit("fine").bytes);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result.value(), bytes_of("fine"));
}

TEST(Cast, RefusalsBeforeInstantiationReturnTheEmptyReceipt) {
  Rig rig;
  // A second runtime exists only to seal a module that the rig's runtime must turn away.
  auto other = Runtime::with_config({.pool_slots = 1, .max_memory_bytes = 1 << 20}).value();
  Sealed foreign = other->seal(fixture("driver.wat")).value();
  struct Case {
    std::function<void(Caps&)> grant;
    std::size_t input_size;
    const Sealed* module;
    std::string text;
  };
  // The default caps gave Deterministic evidence in the first test; here an allowed host is what
  // rules it out. The payload case is one byte over its limit, 11 against 10.
  const std::vector<Case> cases = {
      {[](Caps& c) { c.required_evidence = {Evidence::Deterministic}; c.allowed_hosts = {"a.example"}; }, 0,
       nullptr, "this skerro cannot carry the required evidence: Deterministic"},
      {[](Caps& c) { c.required_evidence = {Evidence::Signed}; }, 0, nullptr,
       "this skerro cannot carry the required evidence: Signed"},
      {[](Caps& c) { c.max_payload_bytes = 10; }, 11, nullptr, "payload exceeds 10 bytes"},
      {[](Caps&) {}, 0, &foreign, "this artifact was sealed by a different runtime"},
  };
  for (const Case& c : cases) {
    Caps caps = Caps::defaults();
    c.grant(caps);
    auto [receipt, result] = rig.cast(caps, Bytes(c.input_size, 0xff), c.module);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.text);
    EXPECT_EQ(receipt.fuel_used, 0u);
    EXPECT_EQ(receipt.pixie_spent, 0u);
    EXPECT_EQ(receipt.output_hash, "");
    // The grant is recorded even though nothing was spent, so this receipt is not blank in every
    // field.
    EXPECT_EQ(receipt.pixie_granted, caps.pixie);
  }
  // All the cases share one rig, so zero here shows that none of them was counted as a run.
  EXPECT_EQ(rig.runtime->counts().casts_run, 0u);
  // Exactly max_payload_bytes is accepted (the driver reads it as records: ten no-op bytes fail
  // only inside the guest, after instantiation).
  Caps caps = Caps::defaults();
  caps.max_payload_bytes = 10;
  auto [receipt, result] = rig.cast(caps, Script().emit("1234567").bytes);
  EXPECT_TRUE(result) << error_text(result);
}

// The memory limit is inclusive: 1 << 20 bytes binds and one byte more does not. This is settled
// at binding, before there is any module or input.
TEST(Cast, BindingChecksTheGrantAgainstTheRuntime) {
  auto rt = Runtime::with_config({.pool_slots = 1, .max_memory_bytes = 1 << 20}).value();
  Caps caps = Caps::defaults();
  caps.max_memory_bytes = 1 << 20;
  EXPECT_TRUE(Skerrow::on(rt, caps, std::make_shared<testing::FakeHost>()));
  caps.max_memory_bytes += 1;
  auto sk = Skerrow::on(rt, caps, std::make_shared<testing::FakeHost>());
  ASSERT_FALSE(sk);
  EXPECT_EQ(sk.error().to_string(), "grant asks for 1048577 bytes of memory; this runtime allows 1048576");
  // Back to the defaults, so that zero fuel is the only thing wrong with the next grant.
  caps = Caps::defaults();
  caps.max_fuel = 0;
  sk = Skerrow::on(rt, caps, std::make_shared<testing::FakeHost>());
  ASSERT_FALSE(sk);
  EXPECT_EQ(sk.error().kind(), Kind::InvalidGrant);
}

// Each guest breaks one expectation, and all must end as GuestTrapped whether they fail at
// instantiation, in `alloc` or when the input is copied in. The guest importing `fetch` calls it
// from its start function, which WebAssembly runs during instantiation, before the cast has set
// the guest's handles. The `alloc` that calls itself must end as a trap too, not as exhausted
// fuel.
TEST(Cast, GuestsThatBreakTheAbiTrap) {
  Rig rig;
  struct Case {
    std::string wat;
    std::string says;
  };
  // This `run` does nothing, so a failure has to come from the memory or the allocator.
  const std::string run = "(func (export \"run\") (param i32 i32))";
  const std::vector<Case> cases = {
      {"(module (memory (export \"memory\") 1) (func (export \"alloc\") (param i32) (result i32) (i32.const -1))" + std::string(run) + ")",
       "guest trapped: guest allocator returned a negative pointer: -1"},
      {"(module (memory (export \"memory\") 1) (func (export \"alloc\") (param i32) (result i32) (i32.const 65535))" + run + ")",
       "out of bounds"},
      {"(module (memory (export \"memory\") 1) (func (export \"alloc\") (param i32) (result i32) (unreachable))" + run + ")",
       "unreachable"},
      {"(module (func (export \"alloc\") (param i32) (result i32) (i32.const 0))" + run + ")",
       "guest trapped: guest exports no memory"},
      {"(module (memory (export \"memory\") 1)" + run + ")", "alloc"},
      {"(module (memory (export \"memory\") 1) (func (export \"alloc\") (param i64) (result i32) (i32.const 0))" + run + ")",
       "alloc"},
      {"(module (import \"skerrow\" \"fetch\" (func $f (param i32 i32) (result i64))) (memory (export \"memory\") 1)"
       "(func $s (drop (call $f (i32.const 0) (i32.const 0)))) (start $s))",
       "guest trapped: guest handles unset (shim outside a cast?)"},
      {"(module (memory (export \"memory\") 1) (func $f (export \"alloc\") (param i32) (result i32) (call $f (local.get 0)))" + run + ")",
       "guest trapped"},
  };
  Caps caps = Caps::defaults();
  caps.allowed_hosts = {"a.example"};
  for (const Case& c : cases) {
    Sealed m = rig.seal(c.wat);
    // The input must not be empty for the bounds case: four bytes at 65535 would end at 65539,
    // past the single page of 65536.
    auto [receipt, result] = rig.cast(caps, Bytes(4, 1), &m);
    ASSERT_FALSE(result) << c.wat;
    EXPECT_EQ(result.error().kind(), Kind::GuestTrapped) << c.wat << " -> " << error_text(result);
    EXPECT_NE(result.error().to_string().find(c.says), std::string::npos) << c.wat << " -> " << error_text(result);
  }
  EXPECT_EQ(rig.runtime->engine().slots_in_use(), 0u);
}

// The first cast is held inside its emit so that it keeps the only slot while the second one
// tries. The second must be refused rather than queued: `release` is set only after it returns, so
// waiting for the slot would hang the test.
TEST(Cast, SecondCastOnOneSlotIsRefusedAtOnce) {
  Rig rig(1);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  rig.host->on_emit = [&] {
    std::unique_lock<std::mutex> lock(mu);
    inside = true;
    cv.notify_all();
    // Waiting gives up `mu`, which lets the main thread see `inside` and later set `release`.
    cv.wait(lock, [&] { return release; });
  };
  Caps caps = Caps::defaults();
  std::thread first([&] {
    auto [receipt, result] = rig.cast(caps, Script().emit("a").bytes);
    EXPECT_TRUE(result) << error_text(result);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Without this wait the second cast could start first and find the slot free.
    cv.wait(lock, [&] { return inside; });
  }
  rig.host->on_emit = [] {};
  Skerrow sk = rig.bind(caps);
  auto [receipt, result] = sk.cast_audited(rig.driver, Script().emit("b").bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "runtime at capacity: all 1 instance slots are in use");
  // Unlike the refusals before instantiation, a refusal for capacity still costs the cast fee.
  EXPECT_EQ(receipt.pixie_spent, 100u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  // A refused cast has its own counter and adds to neither the runs nor the failures.
  EXPECT_EQ(rig.runtime->counts().casts_refused, 1u);
  EXPECT_EQ(rig.runtime->counts().casts_run, 1u);
  EXPECT_EQ(rig.runtime->counts().casts_failed, 0u);
}

TEST(Cast, PixieBoundsTheTankAndChargesRetuneIt) {
  Rig rig;
  Caps caps = Caps::defaults();
  // The default fuel limit is far above the 100,000 that the pixie below can buy, so the pixie
  // decides where the guest stops and which error is given.
  EXPECT_EQ(caps.max_fuel, 50'000'000u);
  // 100 pixie after the cast fee buys 100,000 fuel at 1000 per million.
  caps.pixie = 200;
  auto [receipt, result] = rig.cast(caps, Script().spin().bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::OutOfPixie);
  EXPECT_EQ(receipt.fuel_used, 100'000u);
  // The fee, the 100 pixie of fuel already burnt, and one more to go on: 201 needed against 200
  // granted.
  EXPECT_EQ(result.error().needed(), 100 + 100 + 1u);
  EXPECT_EQ(receipt.pixie_spent, 200u);

  // Free fuel: only max_fuel limits it.
  caps = Caps::defaults();
  auto schedule = std::make_shared<PixieSchedule>();
  schedule->per_million_fuel = 0;
  caps.schedule = schedule;
  // One pixie is left after the fee, which would buy just 1000 fuel at the usual price. Reaching
  // 200,000 shows that a price of zero takes the pixie limit off the fuel.
  caps.pixie = 101;
  caps.max_fuel = 200'000;
  auto [r2, res2] = rig.cast(caps, Script().spin().bytes);
  ASSERT_FALSE(res2);
  EXPECT_EQ(res2.error().to_string(), "fuel exhausted after 200000 units");
}

}  // namespace
}  // namespace skerrow
