// Client steps: modules downloaded from the fake backend by content address, run in the sandbox
// between server segments, with stored secrets bound to their fetches.
#include "pipeline/client_step.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "../../skerrow/costly_modules.h"
#include "../../skerrow/peak_memory.h"
#include "failing_writes.h"
#include "fake_shell.h"
#include "file_bytes.h"
#include "routes_artifacts.h"
#include "routes_runs.h"
#include "pipeline/runtime.h"
#include "common/whole_file.h"
#include "credentials/secrets.h"
#include "temp_home.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The compute time is counted on the wall clock: far more than the sample modules need, so that a
// loaded machine's pauses never take a cast over it (the module that never ends is stopped by fuel).
const json kLimits = {{"fuel", 10'000'000}, {"memory_bytes", 16'777'216}, {"compute_ms", 60'000}};

json client(const std::string& artifact, json caps = kLimits) {
  return {{"artifact", artifact}, {"venue", "client"}, {"capabilities", std::move(caps)}};
}

std::string as_text(const skerrow::Bytes& b) { return {b.begin(), b.end()}; }

struct ClientStepTest : ::testing::Test {
  fake::Backend backend;
  FakeShell shell;
  TempHome home;
  runtime::RunEnv env;

  void SetUp() override {
    add_routes();
    backend.start();
    env.backend_url = backend.url();
    env.device_id = "dev-1";
    env.api_key = "key-1";
    env.run_generation = make_counter();
    env.ledger = home.path() / "receipts.json";
    env.run_client_step = [this](runtime::ClientStepCall& call) { return runtime::run_wasm_step(app(), call); };
  }
  // Bytes of a different digest than the name they are served under.
  const std::string wrong = std::string(64, 'a');
  // Served as an endless body, and as exactly as many bytes as a download reads.
  const std::string endless = std::string(64, 'e');
  const std::string at_cap = std::string(64, 'f');
  // Announced (Content-Length) one byte over the bound.
  const std::string over_cap = std::string(64, 'd');
  // A module that takes the sandbox a while to seal (tens of thousands of nested loops).
  const std::string slow_module = [] {
    auto bytes = skerrow::testing::module_of_bodies(40, skerrow::testing::nested_loops(1000));
    return std::string(bytes.begin(), bytes.end());
  }();
  const std::string slow_digest = [this] {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(slow_module.data()), slow_module.size(), md);
    std::string hex;
    for (unsigned char b : md) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    return hex;
  }();

  void add_routes() {
    backend.server().Get("/v1/artifacts/" + wrong, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\0asm\x01\0\0\0", 8, "application/wasm");
    });
    backend.server().Get("/v1/artifacts/" + slow_digest, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(slow_module, "application/wasm");
    });
    static const std::string chunk(64 << 10, '\x07');
    backend.server().Get("/v1/artifacts/" + endless, [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/wasm", [](std::size_t, httplib::DataSink& sink) {
        return sink.write(chunk.data(), chunk.size());
      });
    });
    backend.server().Get("/v1/artifacts/" + at_cap, [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(runtime::kArtifactMaxBytes, "application/wasm",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(chunk.data(), std::min({length, chunk.size(), runtime::kArtifactMaxBytes - offset}));
                               });
    });
    backend.server().Get("/v1/artifacts/" + over_cap, [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(runtime::kArtifactMaxBytes + 1, "application/wasm",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(chunk.data(), std::min({length, chunk.size(), runtime::kArtifactMaxBytes + 1 - offset}));
                               });
    });
    backend.server().Get("/probe", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    fake::add_run_routes(backend);
    fake::add_artifact_routes(backend);
  }

  runtime::ClientApp app() {
    runtime::ClientApp a{shell, backend.url(), "key-1", home.path() / "artifacts"};
    // Casts here run on the interpreter: a build of the compiled tier goes on after the test that
    // queued it and would store its code in that test's cache, under a HOME already removed,
    // making the folder anew in the temporary folder, where it stays.
    a.sandbox.compiled.enabled = false;
    return a;
  }

  // Runs the pipeline and returns its last event.
  json run(const json& steps, const std::string& input = "hello there") {
    shell.events.clear();
    runtime::RunRequest r;
    r.run_id = "run-1";
    r.action_id = "echo";
    r.label = "echo";
    r.steps = runtime::read_steps(steps).value();
    r.input = input;
    r.generation = runtime::begin_run(*env.run_generation);
    runtime::orchestrate(shell, env, r);
    auto events = shell.events_named("tolvane-pipeline");
    return events.empty() ? json() : events.back().payload;
  }

  std::string all_events() {
    std::string out;
    for (const auto& e : shell.events_named("tolvane-pipeline")) out += e.payload.dump();
    return out;
  }
};

}  // namespace

TEST(CastInput, PacksWithLeb128Framing) {
  EXPECT_EQ(runtime::pack_cast_input({}), (skerrow::Bytes{0, 0, 0}));

  runtime::Step step;
  step.config = {{"b", 1}, {"a", "x"}, {"n", nullptr}};
  auto first = runtime::cast_input_for(step, true, std::string(300, 'q'), {{"b", "y"}}, "ignored");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(first.config, (Pairs{{"a", "x"}, {"b", "y"}, {"n", "null"}}));
  auto packed = runtime::pack_cast_input(first);
  ASSERT_EQ(packed.size(), 2u + 300 + 1 + 1 + 4 + 4 + 7);
  EXPECT_EQ(packed[0], 0xAC);  // 300 = 0b10_0101100
  EXPECT_EQ(packed[1], 0x02);
  EXPECT_EQ(packed[302], 0x00);  // no bytes
  EXPECT_EQ(packed[303], 0x03);  // three pairs
  EXPECT_EQ(as_text({packed.begin() + 304, packed.begin() + 308}), std::string("\x01" "a\x01x", 4));

  auto later = runtime::cast_input_for(step, false, "input", {{"b", "y"}}, "prev");
  EXPECT_EQ(runtime::pack_cast_input(later), (skerrow::Bytes{0, 4, 'p', 'r', 'e', 'v', 0}));
}

TEST(ClientGrant, ReadsOnlyWholeNumbersAndStrings) {
  auto caps = runtime::grant_for({{"max_fetches", 10'000'000'000ull},
                                  {"max_delegations", -1},
                                  {"max_llm_calls", 2.5},
                                  {"max_log_bytes", "7"},
                                  {"allowed_hosts", {"a", 1, nullptr, "b"}},
                                  {"agents", "claude"},
                                  {"compute_ms", 1500}});
  EXPECT_EQ(caps.max_fetches, 4'294'967'295u);
  EXPECT_EQ(caps.max_delegations, 0u);
  EXPECT_EQ(caps.max_llm_calls, 0u);
  EXPECT_EQ(caps.max_log_bytes, 0u);
  EXPECT_EQ(caps.allowed_hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(caps.agents.empty());
  EXPECT_EQ(caps.max_compute_time, skerrow::Duration::from_millis(1500));
  EXPECT_EQ(caps.max_fuel, 0u);  // absent: the sandbox refuses the grant
  EXPECT_EQ(caps.max_payload_bytes, 2'097'152u);

  EXPECT_FALSE(runtime::read_secret_need({{"name", "k"}}));
  EXPECT_FALSE(runtime::read_secret_need("k"));
  auto need = runtime::read_secret_need({{"name", "k"}, {"host", "h"}, {"owner", "o"}});
  ASSERT_TRUE(need);
  EXPECT_EQ(need->owner, "o");
}

TEST_F(ClientStepTest, ClientStepBetweenTwoServerSegments) {
  const std::string upper = fake::sample_digest("upper");
  auto done = run(json::array({json::object(), client(upper), json::object()}), "make me loud");
  ASSERT_EQ(done["ev"], "done") << all_events();
  EXPECT_EQ(done["text"], "MAKE ME LOUD");

  auto downloads = backend.requests_to("/v1/artifacts/" + upper);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].headers.find("x-api-key")->second, "key-1");
  EXPECT_EQ(downloads[0].headers.count("authorization"), 0u);  // signed out
  EXPECT_TRUE(fs::exists(home.path() / "artifacts" / (upper + ".wasm")));

  std::ifstream ledger(env.ledger);
  auto entry = json::parse(ledger)["history"][0];
  EXPECT_EQ(entry["lines"][0]["kind"], "compute");

  // The sealed module stays cached for the process: no second download.
  EXPECT_EQ(run(json::array({client(upper)}), "again")["text"], "AGAIN");
  EXPECT_EQ(backend.requests_to("/v1/artifacts/" + upper).size(), 1u);
}

TEST_F(ClientStepTest, AlteredModuleFileIsFetchedAgain) {
  const std::string words = fake::sample_digest("words");
  fs::create_directories(home.path() / "artifacts");
  std::ofstream(home.path() / "artifacts" / (words + ".wasm")) << "tampered";
  EXPECT_EQ(run(json::array({client(words)}), "one two  three")["text"], "3");
  EXPECT_EQ(backend.requests_to("/v1/artifacts/" + words).size(), 1u);
}

// A download holds the module once, at most the bound: read straight into its buffer, made at
// the announced length (a length over the bound is refused before the body is read) or, for a
// body of unknown length, at the bound, and never copied.
TEST_F(ClientStepTest, ADownloadHoldsNoMoreThanTheBound) {
  constexpr std::uint64_t kSlack = 12 << 20;
  struct Case {
    std::string artifact;
    std::string message;
    std::uint64_t most;
  };
  const std::vector<Case> cases{
      {endless, "artifact is larger than 64 MiB", runtime::kArtifactMaxBytes + kSlack},
      {over_cap, "artifact is larger than 64 MiB", kSlack},
      {at_cap, "artifact does not match its content address", runtime::kArtifactMaxBytes + kSlack},
  };
  for (const auto& c : cases) {
    json fail;
    const std::uint64_t peak = skerrow::testing::peak_of([&] { fail = run(json::array({client(c.artifact)})); });
    EXPECT_EQ(fail["message"], c.message) << fail.dump();
    EXPECT_LT(peak, c.most) << c.message << ": the download took " << (peak >> 20) << " MB";
  }
}

TEST_F(ClientStepTest, StepFailuresAndTheirMessages) {
  // An upper-case name can never match its digest: a file under that name is deleted.
  const std::string upper_name = std::string(64, 'B');
  fs::create_directories(home.path() / "artifacts");
  std::ofstream(home.path() / "artifacts" / (upper_name + ".wasm")) << "x";

  struct Case {
    json step;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{"venue", "client"}}, "error", "step has no artifact hash"},
      {client("12zz"), "error", "step has no artifact hash"},
      {client(wrong), "error", "artifact does not match its content address"},
      {client(upper_name), "error", "artifact fetch failed (404)"},
      {client(std::string(64, 'c')), "error", "artifact fetch failed (404)"},
      // A download stops at its bound, whether or not the body would end; one at the bound is read.
      {client(endless), "error", "artifact is larger than 64 MiB"},
      {client(at_cap), "error", "artifact does not match its content address"},
      {client(over_cap), "error", "artifact is larger than 64 MiB"},
      {client(fake::sample_digest("upper"), json::object()), "error", "invalid grant: max_fuel must be > 0"},
  };
  for (const auto& c : cases) {
    auto fail = run(json::array({c.step}));
    EXPECT_EQ(fail["ev"], "fail") << c.message;
    EXPECT_EQ(fail["kind"], c.kind) << c.message;
    EXPECT_EQ(fail["message"], c.message) << fail.dump();
  }
  EXPECT_FALSE(fs::exists(home.path() / "artifacts" / (upper_name + ".wasm")));
  EXPECT_FALSE(fs::exists(home.path() / "artifacts" / (wrong + ".wasm")));
  for (const auto& left : fs::directory_iterator(home.path() / "artifacts")) {
    const std::string name = left.path().filename();
    EXPECT_TRUE(name.rfind(endless, 0) && name.rfind(at_cap, 0) && name.rfind(over_cap, 0) &&
                name.find(".tmp") == std::string::npos)
        << name;
  }

  ::setenv("TOLVANE_DISABLE_WASM", "1", 1);
  EXPECT_EQ(run(json::array({client(fake::sample_digest("upper"))}))["message"],
            "wasm steps are disabled on this device");
  ::setenv("TOLVANE_DISABLE_WASM", "", 1);
  EXPECT_EQ(run(json::array({client(fake::sample_digest("upper"))}), "ok")["text"], "OK");
  ::unsetenv("TOLVANE_DISABLE_WASM");

  // A module that never ends is stopped by its budget; the cast's receipt is kept all the same.
  auto spun = run(json::array({client(fake::sample_digest("spin"), {{"fuel", 100'000}, {"memory_bytes", 65536}, {"compute_ms", 60'000}})}));
  EXPECT_EQ(spun["ev"], "fail");
}

TEST_F(ClientStepTest, SecretReachesTheHostButNeverThePageOrReceipts) {
  const std::string secret = "s3cr3t-value-42";
  ASSERT_TRUE(secrets::save_all({{"127.0.0.1", "api", secret}}));
  const std::string port = std::to_string(backend.port());

  json caps = kLimits;
  caps["allowed_hosts"] = {"127.0.0.1:" + port};
  caps["max_fetches"] = 1;
  caps["secrets"] = {{{"name", "api"}, {"host", "127.0.0.1"}}};
  skerrow::FetchRequest req{"GET", "http://127.0.0.1:" + port + "/probe", {{"authorization", "Bearer {{secret.api}}"}}, {}, std::nullopt};
  auto encoded = skerrow::wire::encode(req);

  auto done = run(json::array({client(fake::sample_digest("fetch"), caps)}), as_text(encoded));
  ASSERT_EQ(done["ev"], "done") << all_events();
  // The module emits the encoded response; the page sees it decoded as text.
  EXPECT_NE(done["text"].get<std::string>().find("ok"), std::string::npos);

  auto probes = backend.requests_to("/probe");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].headers.find("authorization")->second, "Bearer " + secret);
  const std::string ledger_text = read_bytes(env.ledger);
  EXPECT_EQ(all_events().find(secret), std::string::npos);
  EXPECT_EQ(ledger_text.find(secret), std::string::npos);
  EXPECT_NE(ledger_text.find("\"fetch\""), std::string::npos);

  // The same step without the stored secret, and with the host unreachable.
  ASSERT_TRUE(secrets::save_all({{"127.0.0.1", "error", "x"}}));
  auto missing = run(json::array({client(fake::sample_digest("fetch"), caps)}), as_text(encoded));
  EXPECT_EQ(missing["kind"], "secret_missing") << missing.dump();
  EXPECT_EQ(missing["host"], "127.0.0.1");
  EXPECT_EQ(missing["name"], "api");

  caps.erase("secrets");
  backend.stop();
  auto offline = run(json::array({client(fake::sample_digest("fetch"), caps)}), as_text(encoded));
  EXPECT_EQ(offline["kind"], "offline") << offline.dump();
}

// A key store that is there but cannot be read may hold the key the step needs: the run ends with
// the store's reason and one log line, and the page is not sent to the key prompt (whose save the
// same store would refuse). A store that reads but lacks the key still asks for it.
TEST_F(ClientStepTest, AKeyStoreThatCannotBeReadEndsTheRunWithItsReason) {
  const fs::path enc = home.support() / "secrets.enc";
  const fs::path salt = home.support() / "secrets.salt";
  json caps = kLimits;
  caps["secrets"] = {{{"name", "api"}, {"host", "127.0.0.1"}}};
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;  // empty: the store reads, and the key is missing
  };
  std::optional<FailingWrites> failing;  // for as long as one case runs
  const Case cases[] = {
      {"a file where the store's folder should be", [&] { failing.emplace(Failing::folder_is_a_file, home.support()); },
       "secrets.enc: Not a directory"},
      {"a folder at the store's name", [&] {
         fs::remove(enc);
         fs::create_directory(enc);
       }, "secrets.enc: a folder stands at its name"},
      {"a FIFO at the salt's name", [&] {
         fs::remove(salt);
         ASSERT_EQ(::mkfifo(salt.c_str(), 0600), 0);
       }, "secrets.salt: not a regular file"},
      {"a store larger than any the program writes", [&] {
         ASSERT_EQ(::truncate(enc.c_str(), static_cast<off_t>(kWholeFileMaxBytes) + 1), 0);
       }, "secrets.enc: larger than 268435456 bytes"},
      {"a readable store without the key", [&] {
         ASSERT_TRUE(secrets::save_all({{"127.0.0.1", "other", "x"}}));
       }, ""},
      {"no store at all", [&] { fs::remove(enc); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(enc);
    fs::remove_all(salt);
    ASSERT_TRUE(secrets::save_all({{"127.0.0.1", "api", "s3cret"}}));
    c.plant();
    const auto logged_before = env.logger.dump().size();

    auto failed = run(json::array({client(fake::sample_digest("fetch"), caps)}));
    auto lines = env.logger.dump();
    std::vector<std::string> store_lines;
    for (auto line = lines.begin() + static_cast<long>(logged_before); line != lines.end(); ++line)
      if (line->find("secrets: ") != std::string::npos) store_lines.push_back(line->substr(9));  // drop "HH:MM:SS "
    if (*c.reason) {
      const std::string refusal = std::string("the key store cannot be read (") + c.reason + ")";
      EXPECT_EQ(failed, (json{{"ev", "fail"}, {"kind", "error"}, {"message", refusal}, {"runId", "run-1"}}));
      EXPECT_EQ(store_lines, std::vector<std::string>{"secrets: could not look up api for 127.0.0.1: " + refusal});
    } else {
      EXPECT_EQ(failed, (json{{"ev", "fail"}, {"kind", "secret_missing"}, {"host", "127.0.0.1"}, {"name", "api"}, {"runId", "run-1"}}));
      EXPECT_TRUE(store_lines.empty());
    }
    failing.reset();
  }
}

TEST_F(ClientStepTest, ModuleDelegatesToTheInstalledAgent) {
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "claude") << "#!/bin/sh\nprintf 'agent says: '; cat\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

  json caps = kLimits;
  caps["agents"] = {"claude", "codex"};
  caps["max_delegations"] = 1;
  auto ask = [](const std::string& agent) {
    return as_text(skerrow::wire::encode(skerrow::DelegateRequest{agent, "summarise", std::nullopt}));
  };
  auto done = run(json::array({client(fake::sample_digest("delegate"), caps)}), ask("claude"));
  ASSERT_EQ(done["ev"], "done") << all_events();
  EXPECT_NE(done["text"].get<std::string>().find("agent says: summarise"), std::string::npos);
  std::ifstream ledger(env.ledger);
  auto lines = json::parse(ledger)["history"][0]["lines"];
  auto delegated = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l["kind"] == "delegate"; });
  ASSERT_NE(delegated, lines.end()) << lines.dump();
  EXPECT_EQ((*delegated)["detail"], "claude");
  EXPECT_EQ((*delegated)["prompt_bytes"], 9);

  auto missing = run(json::array({client(fake::sample_digest("delegate"), caps)}), ask("codex"));
  EXPECT_EQ(missing["kind"], "agent_unavailable") << missing.dump();
  ::setenv("PATH", saved.c_str(), 1);
}

// Sealing a large module holds no lock that other client steps need: a step whose module is
// already sealed runs to its end while the large one is still being sealed.
TEST_F(ClientStepTest, ASlowSealDoesNotHoldUpStepsWithSealedModules) {
  const runtime::ClientApp interpreted = app();  // no background compile of the large module
  auto step_of = [](const std::string& artifact) {
    runtime::Step step;
    step.artifact = artifact;
    step.venue = "client";
    step.capabilities = kLimits;
    return step;
  };
  auto run_step = [&](const runtime::Step& step, const std::string& input) {
    runtime::RunState state;
    Logger logger;
    runtime::ClientStepCall call{step, std::nullopt, true, input, json::object(), state.current, state, logger};
    return runtime::run_wasm_step(interpreted, call);
  };
  const runtime::Step upper = step_of(fake::sample_digest("upper"));
  // Refused at binding right after sealing (no fuel granted): its step ends as its seal does.
  runtime::Step slow = step_of(slow_digest);
  slow.capabilities = json::object();
  auto warm = run_step(upper, "warm");
  ASSERT_TRUE(warm);
  ASSERT_EQ(*warm, "WARM");

  std::atomic<bool> slow_done{false};
  std::thread slow_step([&] {
    (void)run_step(slow, "x");
    slow_done = true;
  });
  // The module file is written whole after the download is verified, right before sealing;
  // then steps with the sealed module keep running to their end while the seal goes on (no more
  // than a step or two could finish in the moments around the seal).
  const fs::path file = home.path() / "artifacts" / (slow_digest + ".wasm");
  std::error_code ec;
  while (!slow_done && fs::file_size(file, ec) != slow_module.size()) std::this_thread::yield();
  int overtaking = 0;
  bool right = true;
  while (!slow_done && right && overtaking < 10) {
    auto quick = run_step(upper, "quick");
    right = quick && *quick == "QUICK";
    if (!slow_done) ++overtaking;
  }
  slow_step.join();
  EXPECT_TRUE(right);
  EXPECT_GE(overtaking, 10) << "steps with a sealed module waited for the other step's seal";
}
