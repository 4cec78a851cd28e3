// Pipeline runs against the fake backend over loopback.
#include "pipeline/runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/command_bodies.h"
#include "fake_shell.h"
#include "pipeline/receipts.h"
#include "pipeline/run_events.h"
#include "routes_runs.h"
#include "pipeline/server_segment.h"
#include "temp_home.h"

using nlohmann::json;

namespace {

// Gives each test its own backend, shell, temporary home and run environment, so ledgers, events
// and generations do not carry over between tests. Within one test they do accumulate: a test that
// runs several requests clears shell.events itself and counts on the earlier ledger entries and
// recorded requests.
struct RunnerTest : ::testing::Test {
  fake::Backend backend;
  FakeShell shell;
  TempHome home;
  runtime::RunEnv env;

  // The URL is read from the backend once it has started. The ledger path lies in the temporary
  // home, and tests rely on that file being absent until a run writes it.
  void SetUp() override {
    fake::add_run_routes(backend);
    backend.start();
    env.backend_url = backend.url();
    env.device_id = "dev-1";
    env.api_key = "key-1";
    env.run_generation = make_counter();
    env.ledger = home.path() / "receipts.json";
    // A client step that fails, unless a test supplies its own.
    env.run_client_step = [](runtime::ClientStepCall&) -> runtime::RunResult<std::string> {
      return fail(runtime::RunFailure::Other{"the step failed"});
    };
  }

  // Building a request also begins its run: begin_run advances the shared generation, so a request
  // made later supersedes this one. Build each request right before orchestrating it. The steps
  // must be ones read_steps accepts, as its value is taken unchecked.
  runtime::RunRequest request(const std::string& action, const json& steps, const std::string& input = "hi") {
    runtime::RunRequest r;
    r.run_id = "run-1";
    r.action_id = action;
    r.label = action;
    r.steps = runtime::read_steps(steps).value();
    r.input = input;
    r.generation = runtime::begin_run(*env.run_generation);
    return r;
  }

  // Returns the payloads in the order they were sent and checks on the way that each one went to
  // the popover.
  std::vector<json> events() {
    std::vector<json> out;
    for (const auto& e : shell.events_named("tolvane-pipeline")) {
      EXPECT_EQ(e.target, "popover");
      out.push_back(e.payload);
    }
    return out;
  }

  // A ledger file that cannot be opened reads as a null value, whose "history" has size 0, so the
  // size assertions fail cleanly instead of a parse throwing.
  json ledger() {
    std::ifstream in(env.ledger);
    return in ? json::parse(in) : json();
  }
};

// This is already a whole pipeline, an array holding one empty step, and a step without a venue
// runs on the server. client_step below is a single step and has to be wrapped in an array.
const json server_step = json::array({json::object()});
const json client_step = {{"artifact", "00"}, {"venue", "client"}};

// A stand-in client step: upper-cases its input.
runtime::RunResult<std::string> upper(runtime::ClientStepCall& call) {
  std::string out = call.current;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 0x7F are where char is signed.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each call leaves one line and 3 pixie in the run's state, so tests can tell from the ledger
  // how often the step ran.
  call.state.lines.push_back({{"kind", "compute"}, {"detail", "0 fuel"}, {"pixie", 3}});
  call.state.total_pixie += 3;
  return out;
}

}  // namespace

// Both actions must yield the same five events: one status, three tokens and done. The events are
// cleared between the passes but the ledger is not, hence two history entries at the end.
TEST_F(RunnerTest, OneServerSegmentStreamsItsTokensThenDone) {
  for (const char* action : {"three", "crlf"}) {
    shell.events.clear();
    runtime::orchestrate(shell, env, request(action, server_step));
    auto ev = events();
    ASSERT_EQ(ev.size(), 5u) << action;
    EXPECT_EQ(ev[0].dump(), R"({"ev":"status","kind":"segment","runId":"run-1","venue":"server"})");
    EXPECT_EQ(ev[1].dump(), R"({"ev":"token","runId":"run-1","t":"one "})");
    EXPECT_EQ(ev[3]["t"], "three");
    EXPECT_EQ(ev[4]["ev"], "done");
    EXPECT_EQ(ev[4]["text"], "one two three");
    EXPECT_EQ(ev[4].size(), 4u);  // ev, receiptId, runId, text
  }
  auto l = ledger();
  ASSERT_EQ(l["history"].size(), 2u);
  EXPECT_EQ(l["history"][1]["venue"], "server");
  EXPECT_EQ(l["history"][1]["settlement"], "settled");
  // events() now holds just the second pass, so this match also shows that new entries are
  // appended at the end of the history.
  EXPECT_EQ(l["history"][1]["receipt_id"], events().back()["receiptId"]);
  EXPECT_TRUE(l["pending"].empty());
}

TEST_F(RunnerTest, RequestCarriesEveryHeaderAndBodyField) {
  env.prefer_local = true;
  env.token = "tok";
  env.agents = {"claude", "codex"};
  // The input ends in the byte 0xFF, which is not valid UTF-8. The body must carry it as the
  // replacement character, since dumping invalid UTF-8 with nlohmann's default settings throws.
  auto r = request("three", server_step, "caf\xC3\xA9 \xFF");
  r.def_hash = "h1";
  r.config = {{"tone", "warm"}};
  runtime::orchestrate(shell, env, r);

  auto sent = backend.requests_to("/v1/runs/segment");
  ASSERT_EQ(sent.size(), 1u);
  const auto& h = sent[0].headers;
  EXPECT_EQ(h.find("x-api-key")->second, "key-1");
  EXPECT_EQ(h.find("x-device-id")->second, "dev-1");
  EXPECT_EQ(h.find("x-tolvane-local")->second, "1");
  EXPECT_EQ(h.find("content-type")->second, "application/json");
  EXPECT_EQ(h.find("x-tolvane-agents")->second, "claude,codex");
  EXPECT_EQ(h.find("authorization")->second, "Bearer tok");
  EXPECT_EQ(sent[0].body,
            R"({"action_id":"three","config":{"tone":"warm"},"def_hash":"h1","input":"café �","segment":0})");

  // No token, an empty token, no agents, an empty config: those headers and keys stay out.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.token = token;
    env.agents.clear();
    env.prefer_local = false;
    runtime::orchestrate(shell, env, request("three", server_step));
  }
  sent = backend.requests_to("/v1/runs/segment");
  // Requests add up over the test, so index 0 is the full request above and 1 and 2 are the two
  // stripped ones. An unset def_hash is still sent, as an empty string, while an unset config is
  // left out.
  ASSERT_EQ(sent.size(), 3u);
  for (int i : {1, 2}) {
    EXPECT_EQ(sent[i].headers.count("authorization"), 0u);
    EXPECT_EQ(sent[i].headers.count("x-tolvane-agents"), 0u);
    EXPECT_EQ(sent[i].headers.find("x-tolvane-local")->second, "0");
    EXPECT_EQ(sent[i].body, R"({"action_id":"three","def_hash":"","input":"hi","segment":0})");
  }
}

// The rows differ in the action id, plus the time limit for "hang". They pin how the same trouble
// maps to different kinds: "error-pixie" ends as out_of_pixie, while "text-then-error" ends as
// incomplete with out_of_pixie as its code. Likewise "http-402-empty" gives out_of_pixie, but
// "http-402-text" a general error that names the status.
TEST_F(RunnerTest, EachFailureEndsTheRunWithOneFailEventAndNoLedgerEntry) {
  // Every row runs under the request's own time limit, which a loaded machine does not reach:
  // only the row about a backend that never answers shortens it, and that backend holds its
  // answer until the client has given up, so no row races its own fake backend.
  const auto time_limit = env.segment_time_limit;
  struct Case {
    const char* action;
    const char* kind;
    const char* field;  // one more field to check, "" for none
    json value;
  } cases[] = {
      {"ends-early", "incomplete", "code", nullptr},
      {"error-pixie", "out_of_pixie", "needed", 5},
      {"text-then-error", "incomplete", "code", "out_of_pixie"},
      {"error-then-done", "incomplete", "code", nullptr},
      {"http-401", "unauthorized", "", nullptr},
      {"http-402-empty", "out_of_pixie", "message", "request failed"},
      {"http-402-text", "error", "message", "request failed (402)"},
      {"http-404", "error", "message", "no such route (404)"},
      {"http-410", "vendor_suspended", "message", "provider suspended"},
      {"http-500", "error", "message", "request failed (500)"},
      {"unknown-action", "action_gone", "", nullptr},
      {"bad-utf8", "offline", "", nullptr},
      {"broken", "offline", "", nullptr},
      {"hang", "offline", "", nullptr},
  };
  for (const auto& c : cases) {
    shell.events.clear();
    // Set anew for each row, so the short limit cannot leak into a row placed after "hang".
    env.segment_time_limit = std::string(c.action) == "hang" ? std::chrono::milliseconds(300) : time_limit;
    runtime::orchestrate(shell, env, request(c.action, server_step));
    auto ev = events();
    // At least one event must come before the failure; the loop at the end of the body then checks
    // that none of the earlier ones is a fail.
    ASSERT_GE(ev.size(), 2u) << c.action;
    const json& last = ev.back();
    EXPECT_EQ(last["ev"], "fail") << c.action;
    EXPECT_EQ(last["kind"], c.kind) << c.action;
    if (*c.field) {
      EXPECT_EQ(last[c.field], c.value) << c.action;
    }
    // The wording of a transport error is not fixed here, so the check is just that there is some.
    if (std::string(c.kind) == "offline") {
      EXPECT_FALSE(last["message"].get<std::string>().empty()) << c.action;
    }
    for (std::size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_NE(ev[i]["ev"], "fail") << c.action;
  }
  // All rows share this ledger path, so one check after the loop covers every one of them.
  EXPECT_FALSE(std::filesystem::exists(env.ledger));

  // A backend that is not there at all.
  env.backend_url = "http://127.0.0.1:1";
  shell.events.clear();
  runtime::orchestrate(shell, env, request("three", server_step));
  EXPECT_EQ(events().back()["kind"], "offline");
}

TEST_F(RunnerTest, SupersededMidStreamStopsWithoutAnotherWord) {
  auto r = request("slow", server_step);
  // The thread uses r by reference, and r took its generation before the thread started. The join
  // below must come before r goes out of scope.
  std::thread run([&] { runtime::orchestrate(shell, env, r); });
  // Cancel once a few tokens have arrived.
  for (int i = 0; i < 2000 && shell.events_named("tolvane-pipeline").size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // No second run is started: advancing the counter is enough to make r's generation stale, and
  // orchestrate has to notice that while tokens are still arriving. The wait above gives up after
  // 2000 naps of 5 ms, about 10 seconds, and the size assertion then reports the shortfall.
  runtime::begin_run(*env.run_generation);
  run.join();
  auto ev = events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_LT(ev.size(), 100u);
  // A superseded run reports neither done nor fail, because the newer run now owns the popover.
  for (const auto& e : ev) EXPECT_TRUE(e["ev"] == "status" || e["ev"] == "token") << e.dump();
  EXPECT_FALSE(std::filesystem::exists(env.ledger));
}

// Follows "a b" through three segments: the first server segment passes it on without streaming
// tokens, upper makes it "A B", and the last server segment receives that and streams it as two
// tokens.
TEST_F(RunnerTest, ServerTextFeedsTheNextSegmentAndOnlyTheFinalOneStreams) {
  env.run_client_step = upper;
  // server, client, server: two server segments with ordinals 0 and 1.
  runtime::orchestrate(shell, env, request("echo", json::array({json::object(), client_step, json::object()}), "a b"));
  auto sent = backend.requests_to("/v1/runs/segment");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body)["segment"], 0);
  EXPECT_EQ(json::parse(sent[1].body)["input"], "A B");
  // The ordinal counts server segments, not steps: the client step between them takes no number,
  // so the third step is segment 1.
  EXPECT_EQ(json::parse(sent[1].body)["segment"], 1);

  auto ev = events();
  std::vector<std::string> kinds;
  // Flattens each event to its name, plus the venue where it has one, so that the whole sequence
  // can be compared at once.
  for (const auto& e : ev) kinds.push_back(e["ev"].get<std::string>() + (e.contains("venue") ? ":" + e["venue"].get<std::string>() : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"status:server", "status:client", "status:server", "token", "token", "done"}));
  EXPECT_EQ(ev.back()["text"], "A B");

  auto entry = ledger()["history"][0];
  EXPECT_EQ(entry["venue"], "mixed");
  EXPECT_EQ(entry["settlement"], "settled");
  // The total is 3 because upper ran once; the server segments add their settlements under
  // server_receipts and no lines.
  EXPECT_EQ(entry["total_pixie"], 3);
  EXPECT_EQ(entry["lines"].size(), 1u);
  EXPECT_EQ(entry["server_receipts"].dump(),
            R"([{"segment":0,"settlement":"settled"},{"segment":1,"settlement":"settled"}])");
  EXPECT_TRUE(ledger()["pending"].empty());
}

// A run with no server segment is recorded as "measured" and leaves a record in "pending", whereas
// runs with server segments are "settled" and leave that list empty.
TEST_F(RunnerTest, ClientOnlyRunQueuesAUsageRecord) {
  env.run_client_step = upper;
  runtime::orchestrate(shell, env, request("local", json::array({client_step, client_step}), "h\xC3\xA9"));
  auto l = ledger();
  ASSERT_EQ(l["history"].size(), 1u);
  EXPECT_EQ(l["history"][0]["venue"], "client");
  EXPECT_EQ(l["history"][0]["settlement"], "measured");
  EXPECT_EQ(l["history"][0]["lines"].size(), 2u);
  ASSERT_EQ(l["pending"].size(), 1u);
  const auto& record = l["pending"][0];
  EXPECT_EQ(record["v"], 2);
  // The two lines of the two client steps stay in the history entry; the queued record carries
  // none of them.
  EXPECT_TRUE(record["lines"].empty());
  // The input is three bytes long but two characters, and the record counts characters.
  EXPECT_EQ(record["input_chars"], 2);
  // The shared receipt id and timestamp tie the queued record to its history entry.
  EXPECT_EQ(record["receipt_id"], l["history"][0]["receipt_id"]);
  EXPECT_EQ(record["created_unix"], l["history"][0]["ts"]);
  EXPECT_EQ(events().back()["text"], "H\xC3\xA9");  // toupper leaves the two-byte letter alone
}

TEST_F(RunnerTest, AFailingClientStepEndsTheRunWithItsError) {
  // server then client: the server text is not streamed, the client step fails.
  runtime::orchestrate(shell, env, request("three", json::array({json::object(), client_step})));
  auto ev = events();
  // The three events are the server status, the client status and the failure. The client status
  // has no "kind", unlike the server's.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].dump(), R"({"ev":"status","runId":"run-1","venue":"client"})");
  EXPECT_EQ(ev[2]["kind"], "error");
  EXPECT_EQ(ev[2]["message"], "the step failed");
}

TEST_F(RunnerTest, AHugeLineIsOneToken) {
  runtime::orchestrate(shell, env, request("huge", server_step));
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // The token must arrive whole at 1048576 bytes, so nothing on the way may cap a line's length or
  // cut it into several tokens.
  EXPECT_EQ(ev[1]["t"].get<std::string>().size(), 1u << 20);
  EXPECT_EQ(ev[2]["ev"], "done");
}

TEST(RunEvents, TheGivenRunIdReplacesOneInThePayload) {
  FakeShell shell;
  // The payload brings its own "runId" to show that the argument overrides it, which keeps an
  // event from being credited to another run.
  runtime::emit_run_event(shell, "mine", {{"ev", "status"}, {"runId", "theirs"}});
  auto sent = shell.events_named("tolvane-pipeline");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "popover");
  EXPECT_EQ(sent[0].payload.dump(), R"({"ev":"status","runId":"mine"})");
}

TEST_F(RunnerTest, EmptyAndAudioSegments) {
  // The brackets make the step's input visible: an empty input comes out as "[]", not as an empty
  // text that could mean anything.
  env.run_client_step = [](runtime::ClientStepCall& call) -> runtime::RunResult<std::string> {
    return "[" + call.current + "]";
  };
  // A segment with no text hands the next step an empty input.
  runtime::orchestrate(shell, env, request("empty", json::array({json::object(), client_step})));
  EXPECT_EQ(events().back()["text"], "[]");

  // Audio wins over later text: done carries it and no "text".
  shell.events.clear();
  runtime::orchestrate(shell, env, request("audio", json::array({json::object(), client_step})));
  // Searches for the quoted key, so the word inside some value would not count as a match.
  EXPECT_EQ(events().back().dump().find("\"text\""), std::string::npos);
  EXPECT_EQ(events().back()["audio"].dump(), R"({"b64":"SUQz","mime":"audio/mpeg"})");
}

// The event name holds until the next "event:" line, even across the blank line that would end an
// event in standard SSE. That is why {"n":3} still counts as a receipt, and it replaces the two
// before it.
TEST(StreamLines, EventNamesPersistAndEachDataLineStandsAlone) {
  runtime::SegmentStream s;
  std::vector<std::string> texts;
  auto on_text = [&](const std::string& t) { texts.push_back(t); };
  for (const char* line : {"event: receipt", R"(data: {"n":1})", R"(data: {"n":2})", "", R"(data: {"n":3})",
                           "event: token", "data: not json", R"(data: {"t":"a","audio":{"b64":"x"}})",
                           R"(data: {"audio":{"mime":"audio/ogg"}})", R"(data: "t")", "data:"})
    EXPECT_TRUE(runtime::read_stream_line(s, line, on_text)) << line;
  EXPECT_EQ(s.segment_receipt->dump(), R"({"n":3})");
  EXPECT_EQ(texts, std::vector<std::string>{"a"});
  // One line gave audio data without a type and another a type without data. Neither counts alone,
  // and the halves are not joined across lines.
  EXPECT_FALSE(s.segment_audio);
  EXPECT_TRUE(runtime::read_stream_line(s, R"(data: {"audio":{"b64":"y","mime":"audio/ogg"}})", on_text));
  EXPECT_EQ(s.segment_audio->mime, "audio/ogg");
  // A false result tells the reader to stop; all the lines before, malformed data included,
  // returned true to go on.
  EXPECT_FALSE(runtime::read_stream_line(s, "event: done", on_text));
  EXPECT_TRUE(runtime::segment_outcome(s, true).ok());
}

TEST(RunPipelineCommand, RejectsBadStepsWithoutTouchingTheGenerationAndRunsOtherwise) {
  TempHome home;
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::create_directories(home.support());
  fake::Backend backend;
  fake::add_run_routes(backend);
  backend.start();
  FakeShell shell;
  AppCtx ctx;
  ctx.backend_url = backend.url();

  struct Bad {
    json steps;
    const char* error;
  } bad[] = {
      {json::array(), "empty pipeline"},
      {json::object(), "bad steps: invalid type: map, expected a sequence"},
      {json::array({{{"artifact", 1}}}), "bad steps: invalid type: integer `1`, expected a string"},
  };
  for (const auto& b : bad) {
    auto result = cmd_run_pipeline(shell, ctx, "r", "three", std::nullopt, std::nullopt, b.steps, "x", std::nullopt);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error(), b.error);
  }
  // Steps are checked before a run is begun, so a rejected command does not supersede a run that
  // is under way.
  EXPECT_EQ(ctx.run_generation->load(), 0u);

  // A null label shows the action id in the ledger; the two-byte input counts as one character.
  auto result = cmd_run_pipeline(shell, ctx, "r", "three", std::nullopt, std::nullopt, json::array({json::object()}),
                                 "\xC3\xA9", nlohmann::json());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value().is_null());
  EXPECT_EQ(ctx.run_generation->load(), 1u);
  EXPECT_EQ(cmd_receipts_list(ctx).value()[0]["label"], "three");
  // The final event can be read as soon as the command returns, so the command finishes the run
  // before it answers.
  EXPECT_EQ(shell.events_named("tolvane-pipeline").back().payload["text"], "one two three");
  bool logged = false;
  // substr(9) drops the first nine characters of the log line, ahead of the message, and throws if
  // a line is shorter than that.
  for (const auto& line : ctx.logger.dump()) logged |= line.substr(9) == "pipeline: start three (1 steps, input 1 chars)";
  EXPECT_TRUE(logged);
}
