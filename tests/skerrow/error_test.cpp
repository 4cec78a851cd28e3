/*
 * Pins the exact wording of SkerrowError and of format_duration, and the edge arithmetic of
 * Duration. The tables pair a value with its expected text, and errors are built through their
 * factory functions, so a change of wording shows up here first. The two subjects meet in the
 * budget errors, which print their limit through the duration format.
 */
#include "skerrow/error.h"

#include <gtest/gtest.h>

#include <sstream>

#include "skerrow/grant.h"

namespace skerrow {
namespace {

using E = SkerrowError;

// Two rows take their limit from Caps::defaults(), so changing the default compute or effect time
// breaks this table as well as the grant's own test.
TEST(SkerrowErrorText, EveryKindPrintsItsFixedText) {
  const struct {
    SkerrowError error;
    const char* text;
  } cases[] = {
      {E::fuel_exhausted(50'000'000), "fuel exhausted after 50000000 units"},
      {E::compute_budget_exceeded(Caps::defaults().max_compute_time),
       "compute budget exceeded (2s allowed)"},
      {E::memory_grant_exceeded(33'554'432), "memory grant exceeded (33554432 bytes allowed)"},
      {E::host_not_granted("api.example.com"), "host not in this skerrow's grant: api.example.com"},
      {E::agent_not_granted("Claude"), "agent not in this skerrow's grant: Claude"},
      {E::fetch_budget_exhausted(16), "fetch budget exhausted (16 allowed)"},
      {E::delegation_budget_exhausted(1), "delegation budget exhausted (1 allowed)"},
      {E::llm_call_budget_exhausted(0), "llm call budget exhausted (0 allowed)"},
      {E::estimated(), "estimated: the guest asked for an effect and this cast answers none"},
      {E::log_budget_exhausted(0), "log budget exhausted (0 bytes allowed)"},
      {E::action_not_granted("translate"), "action not in this skerrow's grant: translate"},
      {E::invocation_budget_exhausted(3), "invocation budget exhausted (3 allowed)"},
      {E::seed_not_granted(), "the seed capability is not in this skerrow's grant"},
      {E::payload_too_large(2'097'152), "payload exceeds 2097152 bytes"},
      {E::host_error("offline: no route"), "host error: offline: no route"},
      {E::abi_violation("bad fetch request: malformed envelope"),
       "guest violated the ABI: bad fetch request: malformed envelope"},
      {E::guest_trapped("unreachable"), "guest trapped: unreachable"},
      {E::at_capacity(1024), "runtime at capacity: all 1024 instance slots are in use"},
      {E::host_panicked("fetch"), "host implementation panicked during fetch"},
      {E::effect_time_exhausted(Caps::defaults().max_effect_time),
       "effect-time budget exhausted (120s allowed)"},
      {E::out_of_pixie(1'000'001, 1'000'000), "out of pixie: 1000001 needed, 1000000 granted"},
      {E::price_exceeds_max(600, 500), "price of 600 exceeds the declared price_max 500"},
      {E::evidence_unavailable(Evidence::Signed),
       "this skerro cannot carry the required evidence: Signed"},
      {E::evidence_unavailable(Evidence::Deterministic),
       "this skerro cannot carry the required evidence: Deterministic"},
      {E::invocation_cost_exceeded(700, 500), "invocation cost 700 against a reserved pixie_max of 500"},
      {E::requirements_contradict("requirements section does not decode"),
       "requirements contradict the artifact: requirements section does not decode"},
      {E::invalid_grant("pixie must be > 0"), "invalid grant: pixie must be > 0"},
      {E::invalid_runtime_config("pool_slots must be > 0"),
       "invalid runtime config: pool_slots must be > 0"},
      {E::foreign_artifact(), "this artifact was sealed by a different runtime"},
      {E::grant_memory_too_large(33'554'433, 33'554'432),
       "grant asks for 33554433 bytes of memory; this runtime allows 33554432"},
      {E::engine("failed to parse: bad magic"), "engine: failed to parse: bad magic"},
  };
  for (const auto& c : cases) {
    // to_string() and the stream operator are held to the same text, so that neither can drift
    // from the other.
    EXPECT_EQ(c.error.to_string(), c.text);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(SkerrowErrorText, PayloadsTheRunFailureMappingReads) {
  // The two amounts differ, so accessors that were swapped would fail here.
  const auto oop = E::out_of_pixie(7, 5);
  EXPECT_EQ(oop.kind(), E::Kind::OutOfPixie);
  EXPECT_EQ(oop.needed(), 7u);
  EXPECT_EQ(oop.granted(), 5u);
  EXPECT_EQ(E::host_not_granted("a.example").text(), "a.example");
  EXPECT_EQ(E::host_error("offline: x").text(), "offline: x");
  EXPECT_EQ(E::fuel_exhausted(3), E::fuel_exhausted(3));
  // Both errors carry the text "a", so equality has to compare the kind as well as the payload.
  EXPECT_NE(E::host_error("a"), E::abi_violation("a"));
}

// The unit is the largest one that leaves a whole part above zero: 1500 ms prints as 1.5s, but 250
// ms stays in ms. Zeros are dropped at the end of the fraction and kept inside it, as in 1.005s.
// Zero has no such unit and falls through to 0ns. The micro sign is written out as its two UTF-8
// bytes.
TEST(DurationFormat, ShortestUnitWithTrailingZerosDropped) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration::from_secs(2), "2s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(250), "250ms"},
      {Duration::from_millis(1005), "1.005s"},
      {Duration::from_nanos(1'000'000'001), "1.000000001s"},
      {Duration::from_nanos(1'500'000), "1.5ms"},
      {Duration::from_nanos(999'999), "999.999\xC2\xB5s"},
      {Duration::from_nanos(12'000), "12\xC2\xB5s"},
      {Duration::from_nanos(7), "7ns"},
      {Duration{}, "0ns"},
      {Duration::max(), "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
  EXPECT_EQ(E::compute_budget_exceeded(Duration::from_millis(1500)).to_string(),
            "compute budget exceeded (1.5s allowed)");
}

TEST(DurationArithmetic, SaturatesInsteadOfWrapping) {
  // The maximum already holds 999,999,999 ns beside the largest seconds count, so one more
  // nanosecond would carry out of the seconds.
  EXPECT_EQ(Duration::max().saturating_add(Duration::from_nanos(1)), Duration::max());
  // The sum is 1,000,000,001 ns, which has to carry into the seconds and leave 1 s and 1 ns.
  EXPECT_EQ(Duration::from_nanos(999'999'999).saturating_add(Duration::from_nanos(2)),
            (Duration{1, 1}));
  // A result below zero is clamped to zero.
  EXPECT_EQ(Duration::from_millis(5).saturating_sub(Duration::from_millis(7)), Duration{});
  // 100 ns minus 200 ns borrows a second: 1,000,000,100 - 200 leaves 999,999,900 ns, and 3 - 1 - 1
  // leaves 1 s.
  EXPECT_EQ((Duration{3, 100}).saturating_sub(Duration{1, 200}), (Duration{1, 999'999'900}));
  // The seconds times 1000 do not fit 64 bits, so the conversion saturates too.
  EXPECT_EQ(Duration::max().whole_millis(), UINT64_MAX);
  // Conversions truncate: 3,999,999 ns count as 3 ms, giving 2003 and not 2004.
  EXPECT_EQ((Duration{2, 3'999'999}).whole_millis(), 2003u);
  EXPECT_EQ((Duration{1, 1'999}).whole_micros(), 1'000'001u);
}

}  // namespace
}  // namespace skerrow
