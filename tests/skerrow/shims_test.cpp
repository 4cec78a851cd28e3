// The host imports: checks against the grant, charges, refunds, records and replies.
#include "skerrow/shims.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cast_rig.h"
#include "skerrow/arith.h"

namespace skerrow {
namespace {

using namespace skerrow::testing;
using Kind = SkerrowError::Kind;

// Grants the one host the fetch tests ask for and leaves the rest of the caps at their defaults.
// The result is returned by value, so a test can add secrets, pins or a time limit to its own
// copy.
Caps fetching() {
  Caps caps = Caps::defaults();
  caps.allowed_hosts = {"api.example"};
  return caps;
}

// A secret is filled in only where its host matches the request's, and that match ignores case:
// API.example takes the secret bound to api.example, while the placeholder for the one bound to
// elsewhere.example stays in the URL as written.
TEST(Shims, FetchReplyReachesTheGuestAndIsRecorded) {
  Rig rig;
  Caps caps = fetching();
  caps.secrets = {{"key", "api.example", "a b&c"}, {"other", "elsewhere.example", "x"}};
  caps.pinned = {{"api.example", {*IpAddr::parse("192.0.2.7")}}};
  FetchRequest req = get("https://API.example/q?k={{secret.key}}&o={{secret.other}}");
  req.headers = {{"Authorization", "Bearer {{secret.key}}"}};
  // The script is the cast's input, so it is the guest that makes the calls listed in it.
  const Bytes input = Script().fetch(req).bytes;
  auto [receipt, result] = rig.cast(caps, input);
  ASSERT_TRUE(result) << error_text(result);
  const Bytes envelope = wire::encode(FetchResponse{200, {}, bytes_of("ok"), std::nullopt});
  // The guest passes on the reply it received unchanged, so the cast's result is the encoded
  // response itself.
  EXPECT_EQ(result.value(), envelope);
  ASSERT_EQ(rig.host->fetched.size(), 1u);
  // In the URL the secret is percent-encoded, so the & in "a b&c" cannot start a query parameter
  // of its own; in the header the same secret goes in verbatim.
  EXPECT_EQ(rig.host->fetched[0].url, "https://API.example/q?k=a%20b%26c&o={{secret.other}}");
  EXPECT_EQ(rig.host->fetched[0].headers[0].second, "Bearer a b&c");
  EXPECT_EQ(rig.host->pins[0].size(), 1u);
  ASSERT_EQ(receipt.egress.size(), 1u);
  const EgressRecord& e = receipt.egress[0];
  EXPECT_EQ(e.host, "api.example");
  // The count is taken from the request as the guest encoded it, placeholders included, not from
  // the longer or shorter text the host receives.
  EXPECT_EQ(e.bytes_out, wire::encode(req).size());
  EXPECT_EQ(e.bytes_in, envelope.size());
  // 1000 is the flat fetch fee and 100 the charge for egress; the fee alone remains when the host
  // fails.
  EXPECT_EQ(e.pixie, 1000u + 100u);
  EXPECT_TRUE(e.pinned);
  EXPECT_FALSE(e.host_priced);
}

TEST(Shims, FetchRefusalsHappenBeforeAnyCharge) {
  struct Case {
    FetchRequest req;
    std::string text;
  };
  FetchRequest lf = get("https://api.example/");
  // The value is 7 bytes long with its line feed. The error gives the header's name and that
  // length but not the value, so a credential in it would not be repeated in the message.
  lf.headers = {{"X-Token", "abc\ndef"}};
  FetchRequest method = get("https://api.example/");
  method.method = "G T";
  // The texts are compared whole. In the last row the host is cut at the first colon, so [::1]
  // reaches the grant check as "[".
  const std::vector<Case> cases = {
      {get("https://api.example/a b"), "guest violated the ABI: fetch url contains control, whitespace, or backslash"},
      {get("https://api.example\\x"), "guest violated the ABI: fetch url contains control, whitespace, or backslash"},
      {lf, "guest violated the ABI: fetch header X-Token carries CR, LF, or NUL (value 7 bytes)"},
      {method, "guest violated the ABI: fetch method is not a plain HTTP token"},
      {get("https:///path"), "guest violated the ABI: fetch url has no host"},
      {get("https://other.example/"), "host not in this skerrow's grant: other.example"},
      {get("https://[::1]/"), "host not in this skerrow's grant: ["},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto [receipt, result] = rig.cast(fetching(), Script().fetch(c.req).bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.text);
    EXPECT_TRUE(rig.host->fetched.empty());
    // 100 is the price of the cast itself. With neither the 1000 fee nor any egress in the sum,
    // both the form checks and the grant check must come before the fetch is charged.
    EXPECT_EQ(receipt.pixie_spent, 100 + arith::fuel_price(1000, receipt.fuel_used));
  }
  // A URL with non-ASCII bytes passes the byte check.
  Rig rig;
  auto [receipt, result] = rig.cast(fetching(), Script().fetch(get("https://api.example/\xc3\xa9")).bytes);
  EXPECT_TRUE(result) << error_text(result);
}

// A fetch that declares price_max reserves that amount up front, and the guest's later price()
// call settles it, which returns the unused part.
TEST(Shims, DeveloperPriceIsReservedAndSettled) {
  FetchRequest priced = get("https://api.example/");
  priced.price_max = 500;
  {
    Rig rig;
    auto [receipt, result] = rig.cast(fetching(), Script().fetch(priced).price(200).bytes);
    ASSERT_TRUE(result) << error_text(result);
    ASSERT_EQ(receipt.developer_priced.size(), 1u);
    EXPECT_EQ(receipt.developer_priced[0].max, 500u);
    EXPECT_EQ(receipt.developer_priced[0].actual, 200u);
    // fee + egress + the settled 200 (300 refunded) + the reply's emit
    EXPECT_EQ(receipt.pixie_spent, 100 + 1000 + 100 + 200 + 100 + arith::fuel_price(1000, receipt.fuel_used));
  }
  {
    Rig rig;
    // The first price() closes the reservation, so the second is refused even though 200 + 100
    // would still fit in the 500.
    auto [receipt, result] = rig.cast(fetching(), Script().fetch(priced).price(200).price(100).bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "guest violated the ABI: nothing awaiting a price: price() follows a fetch that declared "
              "price_max, at most once");
  }
  {
    Rig rig;
    // One above the declared maximum fails the cast; the price is not cut down to 500.
    auto [receipt, result] = rig.cast(fetching(), Script().fetch(priced).price(501).bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "price of 501 exceeds the declared price_max 500");
  }
  {
    // A host failure refunds the reservation; the fee stays.
    Rig rig;
    rig.host->on_fetch = [](const FetchRequest&) { return HostResult<FetchResponse>(fail(std::string("offline: down"))); };
    auto [receipt, result] = rig.cast(fetching(), Script().fetch(priced).bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "host error: offline: down");
    // Only the cast's 100 and the fetch fee of 1000 are left: the reserved 500 went back, egress
    // was not charged, and a fetch without a reply leaves no egress record.
    EXPECT_EQ(receipt.pixie_spent, 100 + 1000 + arith::fuel_price(1000, receipt.fuel_used));
    EXPECT_TRUE(receipt.egress.empty());
  }
}

TEST(Shims, WrapperStopsAtEffectTimeAndContainsHostFaults) {
  FetchRequest priced = get("https://api.example/");
  priced.price_max = 500;
  {
    Rig rig;
    Caps caps = fetching();
    // A budget of zero is already used up when the first effect is about to start, so the host is
    // not called at all.
    caps.max_effect_time = Duration{};
    auto [receipt, result] = rig.cast(caps, Script().fetch(priced).bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "effect-time budget exhausted (0ns allowed)");
    EXPECT_TRUE(rig.host->fetched.empty());
    // The fee has been taken by the time the wrapper stops, but the 500 reserved for the price
    // must be given back here just as after a host failure.
    EXPECT_EQ(receipt.pixie_spent, 100 + 1000 + arith::fuel_price(1000, receipt.fuel_used));
  }
  {
    Rig rig;
    // An exception from the host has to end as an ordinary error result and not unwind through the
    // cast. The message names the operation and leaves out the exception's own text, "boom".
    rig.host->on_fetch = [](const FetchRequest&) -> HostResult<FetchResponse> { throw std::runtime_error("boom"); };
    auto [receipt, result] = rig.cast(fetching(), Script().fetch(get("https://api.example/")).bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "host implementation panicked during fetch");
  }
}

// Each row starts from the default caps, applies its own change and expects an exact message,
// which also fixes the order of the checks: the "action" row must allow one invocation first, or
// the budget error would hide the one about the action.
TEST(Shims, CountedBudgetsAndGrantChecks) {
  struct Case {
    const char* what;
    std::function<void(Caps&)> grant;
    Bytes input;
    std::string text;
  };
  const InvokeRequest inv{"translate", bytes_of("in"), 10};
  // Action names are compared exactly, so "Translate" does not grant "translate", while agent
  // names ignore case: "CLAUDE" passes and uses up the one delegation. An empty log fits a budget
  // of 0 bytes and "x" does not. In the "envelope" row, 05 announces five bytes of text and none
  // follow.
  const std::vector<Case> cases = {
      {"fetches", [](Caps& c) { c.allowed_hosts = {"api.example"}; c.max_fetches = 1; },
       Script().fetch(get("https://api.example/")).fetch(get("https://api.example/")).bytes,
       "fetch budget exhausted (1 allowed)"},
      {"invocations", [](Caps&) {}, Script().invoke(inv).bytes, "invocation budget exhausted (0 allowed)"},
      {"action", [](Caps& c) { c.max_invocations = 1; c.actions = {"Translate"}; }, Script().invoke(inv).bytes,
       "action not in this skerrow's grant: translate"},
      {"agent", [](Caps& c) { c.agents = {"claude"}; }, Script().delegate({"codex", "p", std::nullopt}).bytes,
       "agent not in this skerrow's grant: codex"},
      {"delegations", [](Caps& c) { c.agents = {"claude"}; },
       Script().delegate({"CLAUDE", "p", std::nullopt}).delegate({"claude", "p", std::nullopt}).bytes,
       "delegation budget exhausted (1 allowed)"},
      {"llm", [](Caps&) {}, Script().llm_open({"hi", std::nullopt, std::nullopt, std::nullopt}).bytes,
       "llm call budget exhausted (0 allowed)"},
      {"log", [](Caps&) {}, Script().log("").log("x").bytes, "log budget exhausted (0 bytes allowed)"},
      {"seed", [](Caps&) {}, Script().seed().bytes, "the seed capability is not in this skerrow's grant"},
      {"envelope", [](Caps& c) { c.allowed_hosts = {"api.example"}; }, Script().op(0, {0x05}).bytes,
       "guest violated the ABI: bad fetch request: malformed envelope"},
      {"stream id", [](Caps&) {}, Script().llm_next(-1).bytes, "guest violated the ABI: no llm stream with id -1"},
      {"unopened stream", [](Caps&) {}, Script().llm_next(0).bytes, "guest violated the ABI: no llm stream with id 0"},
  };
  for (const Case& c : cases) {
    Rig rig;
    Caps caps = Caps::defaults();
    c.grant(caps);
    auto [receipt, result] = rig.cast(caps, c.input);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().to_string(), c.text) << c.what;
  }
}

TEST(Shims, InvocationCostIsSettledOrRefused) {
  Caps caps = Caps::defaults();
  caps.max_invocations = 2;
  caps.actions = {"translate"};
  const InvokeRequest inv{"translate", bytes_of("payload"), 50};
  {
    Rig rig;
    rig.host->on_invoke = [](const InvokeRequest& r) { return HostResult<InvokeResponse>(InvokeResponse{r.input, 20}); };
    auto [receipt, result] = rig.cast(caps, Script().invoke(inv).bytes);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result.value(), bytes_of("payload"));
    ASSERT_EQ(receipt.invocations.size(), 1u);
    // The host's cost of 20 replaces the 50 that were reserved.
    EXPECT_EQ(receipt.invocations[0].pixie, 20u);
    EXPECT_EQ(receipt.invocations[0].output_hash, artifact_digest(bytes_of("payload")));
  }
  {
    Rig rig;
    rig.host->on_invoke = [](const InvokeRequest& r) { return HostResult<InvokeResponse>(InvokeResponse{r.input, 51}); };
    auto [receipt, result] = rig.cast(caps, Script().invoke(inv).bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "invocation cost 51 against a reserved pixie_max of 50");
    ASSERT_EQ(receipt.invocations.size(), 1u);
    // A cost above the reservation fails the cast, but the invocation stays on the receipt, with
    // the 50 reserved and not the 51 the host asked for.
    EXPECT_EQ(receipt.invocations[0].pixie, 50u);
  }
}

TEST(Shims, ModelStreamsSkipEmptyChunksAndRecordTheReply) {
  Caps caps = Caps::defaults();
  caps.max_llm_calls = 2;
  const LlmRequest req{"prompt", std::string("sys"), std::nullopt, Intent{Tier::Best, Effort::Low}};
  {
    Rig rig;
    rig.host->chunks = {{"", std::nullopt}, {"Hel", std::nullopt}, {"lo", 3}};
    // The first read skips the empty chunk and gets "Hel", the second gets "lo" and the third
    // finds the end. The fourth shows that reading past the end adds nothing and is no error.
    auto [receipt, result] =
        rig.cast(caps, Script().llm_open(req).llm_next(0).llm_next(0).llm_next(0).llm_next(0).bytes);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result.value(), bytes_of("Hello"));
    ASSERT_EQ(receipt.llm.size(), 1u);
    const LlmCall& call = receipt.llm[0];
    // The system text counts as well: 6 bytes of "prompt" and 3 of "sys".
    EXPECT_EQ(call.prompt_bytes, 9u);
    EXPECT_EQ(call.chunks, 2u);
    EXPECT_EQ(call.reply_bytes, 5u);
    EXPECT_FALSE(call.early_stopped);
    EXPECT_TRUE(call.host_priced);
    // The final 3 is the amount the host sent with the "lo" chunk, which is also why the call is
    // marked host_priced.
    EXPECT_EQ(call.pixie, 1000u + 25000u + 100000u + 3u);
    EXPECT_EQ(call.served_by, "model-x");
  }
  {
    Rig rig;
    rig.host->chunks = {{"", std::nullopt}, {"", std::nullopt}};
    // One read is enough to reach the end, because skipping both empty chunks drains the stream.
    // The call therefore counts as finished, with no chunks and an empty reply.
    auto [receipt, result] = rig.cast(caps, Script().llm_open(req).llm_next(0).bytes);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_TRUE(result.value().empty());
    EXPECT_FALSE(receipt.llm[0].early_stopped);
    EXPECT_EQ(receipt.llm[0].chunks, 0u);
  }
  {
    Rig rig;
    rig.host->chunks = {{"a", std::nullopt}, {"b", std::nullopt}};
    auto [receipt, result] = rig.cast(caps, Script().llm_open(req).llm_next(0).bytes);
    ASSERT_TRUE(result);
    // "b" was still waiting when the guest finished, so the stream was cut short.
    EXPECT_TRUE(receipt.llm[0].early_stopped);
  }
}

TEST(Shims, EmitAndLogPayByRunningTotal) {
  Caps caps = Caps::defaults();
  caps.max_log_bytes = 4096;
  Rig rig;
  const std::string kib(1024, 'a');
  // The emits add up to 1024 and then 1025 bytes, and cost 200 together. The empty log is counted
  // as a log, but adds neither bytes nor charge to the 100 paid for "x".
  auto [receipt, result] = rig.cast(caps, Script().emit(kib).emit("b").log("x").log("").bytes);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(receipt.pixie_emitted, 200u);
  EXPECT_EQ(receipt.emits, 2u);
  EXPECT_EQ(receipt.logs, 2u);
  EXPECT_EQ(receipt.log_bytes, 1u);
  EXPECT_EQ(receipt.pixie_logged, 100u);
  ASSERT_EQ(rig.host->logs.size(), 2u);
  EXPECT_GT(rig.host->logs[0].at_fuel, 0u);
  // Deterministic evidence is gone once logging is granted.
  EXPECT_TRUE(receipt.evidence.empty());

  caps.max_payload_bytes = 1500;
  // Each text is below the limit of 1500 by itself; together they are 1624 bytes.
  auto [r2, res2] = rig.cast(caps, Script().emit(kib).emit(std::string(600, 'c')).bytes);
  ASSERT_FALSE(res2);
  EXPECT_EQ(res2.error().to_string(), "payload exceeds 1500 bytes");
}

TEST(Shims, SeedIsAskedOnceAndEncoded) {
  Caps caps = Caps::defaults();
  caps.seed = true;
  Rig rig;
  auto [receipt, result] = rig.cast(caps, Script().seed().seed().bytes);
  ASSERT_TRUE(result) << error_text(result);
  // The first answer is kept for the rest of the cast, so both calls must see the same seed.
  EXPECT_EQ(rig.host->seeds, 1);
  // Two copies of the same three bytes: 300 as the varint AC 02, then 01.
  EXPECT_EQ(result.value(), (Bytes{0xac, 0x02, 0x01, 0xac, 0x02, 0x01}));
}

TEST(Shims, RepliesGoOnlyWhereTheGuestAllocatorSays) {
  // The allocator answers the cast's own request for the input, then `next` for the reply.
  auto guest = [](const char* next) {
    // The literal stops inside the open else arm, where the answer is spliced in; the three
    // parentheses after it close the else, the if and the alloc function.
    return std::string(R"((module (import "skerrow" "seed" (func $seed (result i64)))
      (memory (export "memory") 1) (global $calls (mut i32) (i32.const 0))
      (func (export "alloc") (param i32) (result i32)
        (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
        (if (result i32) (i32.eq (global.get $calls) (i32.const 1)) (then (i32.const 0)) (else )") +
           next + ")))\n(func (export \"run\") (param i32 i32) (drop (call $seed))))";
  };
  struct Case {
    const char* next;
    std::string text;
  };
  // A negative address is refused before anything is written. Memory is one page of 65536 bytes,
  // so a seed reply of 3 bytes at 65534 would end at 65537, one byte too far. A trap inside the
  // allocator is reported as the guest's own.
  for (const Case& c : {Case{"(i32.const -1)", "guest violated the ABI: guest allocator returned -1"},
                        Case{"(i32.const 65534)", "guest trapped: out of bounds memory access"},
                        Case{"(unreachable)", "guest trapped: unreachable executed"}}) {
    Rig rig;
    Caps caps = Caps::defaults();
    caps.seed = true;
    Sealed m = rig.seal(guest(c.next));
    auto [receipt, result] = rig.cast(caps, Bytes{}, &m);
    ASSERT_FALSE(result) << c.next;
    EXPECT_EQ(result.error().to_string(), c.text) << c.next;
  }
}

TEST(Shims, AnAllocatorThatCallsBackIntoTheHostEndsInATrap) {
  // alloc asks for the seed, whose reply needs alloc, and so on.
  Rig rig;
  Caps caps = Caps::defaults();
  caps.seed = true;
  // The first alloc call serves the cast's input and returns at once; recursion starts only from
  // the second, which serves the reply to run's seed call.
  Sealed m = rig.seal(R"((module (import "skerrow" "seed" (func $seed (result i64)))
    (memory (export "memory") 1) (global $calls (mut i32) (i32.const 0))
    (func (export "alloc") (param i32) (result i32)
      (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
      (if (i32.gt_u (global.get $calls) (i32.const 1)) (then (drop (call $seed))))
      (i32.const 0))
    (func (export "run") (param i32 i32) (drop (call $seed)))))");
  auto [receipt, result] = rig.cast(caps, Bytes{}, &m);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "guest trapped: host calls nested too deeply");
  // The nested calls reuse the seed already obtained, so the host is asked once however deep they
  // go.
  EXPECT_EQ(rig.host->seeds, 1);
}

TEST(Shims, EstimateNotesTheAskAndStops) {
  Rig rig;
  Skerrow sk = rig.bind(fetching());
  // An estimate ends at the first effect with an error of kind Estimated, so callers must look at
  // the asks and not take the missing result for a failure.
  auto out = sk.cast(CastMode::estimate(), rig.driver, Script().fetch(get("https://api.example/x")).bytes);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), Kind::Estimated);
  ASSERT_EQ(out.asks.size(), 1u);
  EXPECT_EQ(out.asks[0].kind, EffectAsk::Kind::Fetch);
  EXPECT_TRUE(rig.host->fetched.empty());

  // The recorded status 201 and body "rec" differ from the rig's usual reply, so the result can
  // only come from the recording. Nothing leaves through the host, hence no egress record.
  std::deque<RecordedEffect> effects;
  effects.push_back({RecordedEffect::Fetch{get("https://api.example/x"),
                                           FetchResponse{201, {}, bytes_of("rec"), std::nullopt}}});
  auto replay = sk.cast(CastMode::replay(std::make_shared<Replayer>(effects)), rig.driver,
                        Script().fetch(get("https://api.example/x")).bytes);
  ASSERT_TRUE(replay.result) << error_text(replay.result);
  EXPECT_EQ(replay.result.value(), wire::encode(FetchResponse{201, {}, bytes_of("rec"), std::nullopt}));
  EXPECT_TRUE(replay.receipt.egress.empty());
}

}  // namespace
}  // namespace skerrow
