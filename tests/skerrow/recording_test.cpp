/*
 * Checks a replayer that answers host calls from a queue of recorded effects, and the debug text
 * its error messages are built from. A call takes the effect at the front of the queue: if kind
 * and request match, the recorded response comes back, otherwise an error describes what was
 * recorded and what was asked. The order of calls in a test therefore has to follow the order of
 * its recorded list.
 */
#include "skerrow/recording.h"

#include <gtest/gtest.h>

namespace skerrow {
namespace {

using RE = RecordedEffect;

// Used both as the recorded and as the asked request. The capital A in the header name matters,
// because the divergence test changes it to lower case.
const FetchRequest kFetch{"GET", "https://a.example/", {{"Accept", "text/plain"}}, {1, 2}, std::nullopt};

// Elements of an initializer list are const, so the effects are copied into the deque.
Replayer replayer(std::initializer_list<RecordedEffect> effects) {
  return Replayer(std::deque<RecordedEffect>(effects));
}

TEST(Replayer, AnswersMatchingRequestsInOrderThenRunsOut) {
  const FetchResponse resp{200, {}, {'o', 'k'}, 7};
  const InvokeResponse out{{1}, 3};
  auto r = replayer({RE{RE::Fetch{kFetch, resp}},
                     RE{RE::Invoke{{"sum", {4}, 10}, out}},
                     RE{RE::Delegate{"claude", "p", std::nullopt, Delegation{"done", 5, "c"}}},
                     RE{RE::Fetch{kFetch, HostResult<FetchResponse>(fail(std::string("offline: down")))}}});
  // The address list is an argument of the call but has no place in the recorded effect, so the
  // fetch matches on the request alone. The later fetch passes an empty list and is answered as
  // well.
  EXPECT_EQ(r.fetch(kFetch, {IpAddr::v4({192, 0, 2, 1})}), (HostResult<FetchResponse>(resp)));
  EXPECT_EQ(r.invoke({"sum", {4}, 10}), (HostResult<InvokeResponse>(out)));
  EXPECT_EQ(r.delegate({"claude", "p", std::nullopt}).value(), (Delegation{"done", 5, "c"}));
  // A recorded host failure is replayed unchanged.
  EXPECT_EQ(r.fetch(kFetch, {}).error(), "offline: down");

  // The four recorded effects are used up by now. The four kinds of call then give the same text,
  // whatever their request holds.
  const std::string more = "replay divergence: cast performed more effects than recorded";
  EXPECT_EQ(r.fetch(kFetch, {}).error(), more);
  EXPECT_EQ(r.invoke({}).error(), more);
  EXPECT_EQ(r.delegate({}).error(), more);
  EXPECT_EQ(r.llm_open({}).error(), more);
}

// Eight effects meet eight calls, and a call that diverges still uses up its effect; otherwise the
// second call would be compared with Seed again. There are two shapes of message: a different kind
// prints the whole recorded effect and names the kind asked for, while the same kind prints the
// two requests.
TEST(Replayer, DivergenceTexts) {
  FetchRequest asked = kFetch;
  // Header names are compared by exact case, so this one letter is enough to diverge.
  asked.headers[0].first = "accept";
  auto r = replayer({RE{RE::Seed{Seed{300, 1}}},
                     RE{RE::Fetch{kFetch, FetchResponse{}}},
                     RE{RE::Delegate{"claude", "p", Intent{Tier::Best, Effort::Low}, Delegation{}}},
                     RE{RE::Delegate{"claude", "p", std::nullopt, Delegation{}}},
                     RE{RE::Invoke{{"sum", {}, 1}, InvokeResponse{}}},
                     RE{RE::Emit{{1, 2}}},
                     RE{RE::Llm{{"hi", "s\"ys", 5, std::nullopt}, std::nullopt, {}}},
                     RE{RE::Log{{9, {}}}}});
  EXPECT_EQ(r.fetch(kFetch, {}).error(),
            "replay divergence: recorded Seed { seed: Seed { now_unix_ms: 300, seed: 1 } }, cast asked "
            "fetch FetchRequest { method: \"GET\", url: \"https://a.example/\", headers: [(\"Accept\", "
            "\"text/plain\")], body: [1, 2], price_max: None }");
  EXPECT_EQ(r.fetch(asked, {}).error(),
            "replay divergence: recorded fetch FetchRequest { method: \"GET\", url: \"https://a.example/\", "
            "headers: [(\"Accept\", \"text/plain\")], body: [1, 2], price_max: None }, cast asked "
            "FetchRequest { method: \"GET\", url: \"https://a.example/\", headers: [(\"accept\", "
            "\"text/plain\")], body: [1, 2], price_max: None }");
  EXPECT_EQ(r.delegate({"claude", "p", Intent{Tier::Best, Effort::High}}).error(),
            "replay divergence: recorded delegate to \"claude\" (intent Some(Intent { tier: Best, effort: "
            "Low })), cast asked \"claude\" (intent Some(Intent { tier: Best, effort: High }))");
  // The prompt is compared but not shown.
  EXPECT_EQ(r.delegate({"claude", "other", std::nullopt}).error(),
            "replay divergence: recorded delegate to \"claude\" (intent None), cast asked \"claude\" "
            "(intent None)");
  // Action and input agree here; the price limit alone, 1 against 2, makes the requests differ.
  EXPECT_EQ(r.invoke({"sum", {}, 2}).error(),
            "replay divergence: recorded invoke InvokeRequest { action: \"sum\", input: [], pixie_max: 1 }, "
            "cast asked InvokeRequest { action: \"sum\", input: [], pixie_max: 2 }");
  // When the kinds differ, the asked delegate is shown by agent name alone, without the intent
  // that the same-kind message prints.
  EXPECT_EQ(r.delegate({"codex", "p", std::nullopt}).error(),
            "replay divergence: recorded Emit { bytes: [1, 2] }, cast asked delegate to \"codex\"");
  // A default Intent is still a present one, so it prints as Some with Fast and Low and differs
  // from the recorded None.
  EXPECT_EQ(r.llm_open({"hi", "s\"ys", 6, Intent{}}).error(),
            "replay divergence: recorded llm LlmRequest { prompt: \"hi\", system: Some(\"s\\\"ys\"), "
            "max_output_bytes: Some(5), intent: None }, cast asked LlmRequest { prompt: \"hi\", system: "
            "Some(\"s\\\"ys\"), max_output_bytes: Some(6), intent: Some(Intent { tier: Fast, effort: Low }) }");
  EXPECT_EQ(r.invoke({"x", {}, 0}).error(),
            "replay divergence: recorded Log { record: LogRecord { at_fuel: 9, bytes: [] } }, cast asked "
            "invoke InvokeRequest { action: \"x\", input: [], pixie_max: 0 }");
}

TEST(Replayer, ModelCallsReplayTheirChunks) {
  const LlmRequest req{"hi", std::nullopt, std::nullopt, Intent{Tier::Balanced, Effort::Medium}};
  auto r = replayer({RE{RE::Llm{req, "model-a", {{"he", 3}, {"llo", std::nullopt}}}},
                     RE{RE::Llm{req, std::nullopt, {}}}});
  auto s = r.llm_open(req);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->served_by(), "model-a");
  EXPECT_EQ((*s)->next_chunk().value(), (LlmChunk{"he", 3}));
  EXPECT_EQ((*s)->next_chunk().value(), (LlmChunk{"llo", std::nullopt}));
  // The end of the stream is a successful result holding no chunk, not an error, so value() can be
  // read before comparing.
  EXPECT_EQ((*s)->next_chunk().value(), std::nullopt);
  // A recorded call without chunks still opens; its first read is already the end.
  auto empty = r.llm_open(req);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->next_chunk().value(), std::nullopt);
  EXPECT_EQ((*empty)->served_by(), std::nullopt);
}

TEST(DebugRendering, TextsEscapeQuotesBackslashesAndControls) {
  const RecordedEffect e{RE::Fetch{{"G\tT", "a\\b\x01", {}, {}, 3}, fail(std::string("e\n"))}};
  EXPECT_EQ(debug_string(e),
            "Fetch { req: FetchRequest { method: \"G\\tT\", url: \"a\\\\b\\u{1}\", headers: [], body: [], "
            "price_max: Some(3) }, resp: Err(\"e\\n\") }");
}

}  // namespace
}  // namespace skerrow
