/*
 * Tests how a pipeline's JSON becomes a plan. read_steps turns the JSON into steps or an error
 * message, step_venues decides for each step whether it runs on the client or the server, and
 * cut_segments groups neighbours with the same venue. The last test covers the generation counter
 * by which a run learns that a newer one has begun.
 */
#include "pipeline/steps.h"

#include <gtest/gtest.h>

using runtime::Venue;
using nlohmann::json;

// A step may be an array read by position, artifact first and then venue, or an object read by
// key. Missing and null fields both count as absent, and unknown keys such as "extra" are ignored.
TEST(ReadSteps, BothFormsAndTheirErrors) {
  auto ok = runtime::read_steps(json::parse(R"([
      ["abc123", "client"],
      [],
      {"venue": "client", "extra": [1, 2]},
      {"artifact": null, "capabilities": {"max_llm_calls": 1}, "config": {"k": "v"}}
    ])"));
  ASSERT_TRUE(ok) << ok.error();
  const auto& steps = *ok;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].artifact, "abc123");
  EXPECT_EQ(steps[0].venue, "client");
  EXPECT_TRUE(steps[0].capabilities.is_null());
  EXPECT_TRUE(steps[0].config.is_null());
  // An empty array is a valid step with nothing set, not an error.
  EXPECT_FALSE(steps[1].artifact || steps[1].venue);
  EXPECT_EQ(steps[2].venue, "client");
  EXPECT_FALSE(steps[3].artifact);
  EXPECT_EQ(steps[3].config, json({{"k", "v"}}));

  // The JSON text repeats "venue": the last value counts.
  auto repeated = runtime::read_steps(json::parse(R"([{"venue": "server", "venue": "client"}])"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)[0].venue, "client");

  struct Bad {
    const char* steps;
    const char* message;
  } bad[] = {
      {R"({"a": 1})", "invalid type: map, expected a sequence"},
      {R"("steps")", "invalid type: string \"steps\", expected a sequence"},
      {R"([{"artifact": 5}])", "invalid type: integer `5`, expected a string"},
      {R"([[null, null, null, null, null]])", "invalid length 5, expected fewer elements in array"},
      {R"([true])", "invalid type: boolean `true`, expected struct Step"},
      {R"([null])", "invalid type: null, expected struct Step"},
  };
  // One bad step fails the whole read with no partial list. The messages are compared word for
  // word, so rewording one breaks its row.
  for (const auto& b : bad) {
    auto read = runtime::read_steps(json::parse(b.steps));
    ASSERT_FALSE(read) << b.steps;
    EXPECT_EQ(read.error(), b.message);
  }
}

// The server is the default, and a step goes to the client just when its venue is exactly "client"
// and it asks for no model calls. A positive integer count sends it back to the server; 0, -3, the
// float 2.0 and the string "1" do not.
TEST(StepVenues, ClientOnlyWhenNamedExactlyAndNoModelCalls) {
  struct Case {
    const char* step;
    Venue venue;
  } cases[] = {
      {R"({"venue": "client"})", Venue::Client},
      {R"({"venue": "client", "capabilities": {"max_llm_calls": 1}})", Venue::Server},
      {R"({"venue": "client", "capabilities": {"max_llm_calls": 0}})", Venue::Client},
      {R"({"venue": "client", "capabilities": {"max_llm_calls": 2.0}})", Venue::Client},
      {R"({"venue": "client", "capabilities": {"max_llm_calls": -3}})", Venue::Client},
      {R"({"venue": "client", "capabilities": {"max_llm_calls": "1"}})", Venue::Client},
      {R"({"venue": "Client"})", Venue::Server},
      {R"({"venue": " client"})", Venue::Server},
      {R"({"venue": null})", Venue::Server},
      {R"({})", Venue::Server},
  };
  for (const auto& c : cases) {
    auto read = runtime::read_steps(json::array({json::parse(c.step)}));
    ASSERT_TRUE(read);
    EXPECT_EQ(runtime::step_venues(*read)[0], c.venue) << c.step;
  }
}

// Segments are half-open ranges of step indexes, each beginning where the one before ended:
// client, client, server, client gives 0 to 2, 2 to 3 and 3 to 4. The two client segments stay
// apart because order matters, and no steps give no segments.
TEST(CutSegments, MaximalRunsOfOneVenue) {
  auto segments = runtime::cut_segments({Venue::Client, Venue::Client, Venue::Server, Venue::Client});
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].begin, 0u);
  EXPECT_EQ(segments[0].end, 2u);
  EXPECT_EQ(segments[0].venue, Venue::Client);
  EXPECT_EQ(segments[1].begin, 2u);
  EXPECT_EQ(segments[1].end, 3u);
  EXPECT_EQ(segments[2].begin, 3u);
  EXPECT_EQ(segments[2].end, 4u);
  EXPECT_EQ(segments[2].venue, Venue::Client);
  EXPECT_TRUE(runtime::cut_segments({}).empty());
}

// begin_run advances the counter and returns the new value, and is_current compares that value
// with the counter. The older run is not told; it finds out the next time it asks.
TEST(RunGeneration, ANewerRunSupersedesTheCurrentOne) {
  std::atomic<std::uint64_t> counter{0};
  auto first = runtime::begin_run(counter);
  EXPECT_TRUE(runtime::is_current(counter, first));
  auto second = runtime::begin_run(counter);
  EXPECT_FALSE(runtime::is_current(counter, first));
  EXPECT_TRUE(runtime::is_current(counter, second));
}
