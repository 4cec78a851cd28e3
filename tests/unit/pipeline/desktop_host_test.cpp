// The desktop host: module fetches pinned to the grant's addresses, streamed output, seed and the
// fixed failure texts the runner reads.
#include "pipeline/desktop_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "fake_backend.h"
#include "fake_shell.h"
#include "fake_time.h"

using skerrow::FetchRequest;
using skerrow::IpAddr;

namespace {

// Passed as the pinned addresses throughout. The dereference relies on this literal parsing, since
// nothing checks the result first.
const std::vector<IpAddr> kLoopback{*IpAddr::parse("127.0.0.1")};

FetchRequest get(std::string url) { return {"GET", std::move(url), {}, {}, std::nullopt}; }

// Gives text for both outcomes, so a request that unexpectedly succeeds shows up in the mismatch
// as "(status 200)" instead of reading an error that is not there.
std::string failure(const skerrow::Result<skerrow::FetchResponse, runtime::FetchFailure>& r) {
  return r ? "(status " + std::to_string(r->status) + ")" : r.error().debug_text();
}

// Runs a real HTTP server per test. Handlers are registered before the start, and the base URL is
// built after it because it needs the port.
struct HostFetch : ::testing::Test {
  fake::Backend backend;
  std::string base;

  void SetUp() override {
    auto& s = backend.server();
    // The path chooses the body length, /bytes/11 giving eleven 'b's, so a test can sit exactly on
    // or just over a size limit.
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://elsewhere.test/");
    });
    s.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
      // A tab is legal inside a header value, while the UTF-8 bytes in the next header fall
      // outside ASCII. The pair marks which values a module gets to see.
      res.set_header("X-Plain", "a\tb");
      res.set_header("X-Odd", "caf\xC3\xA9");
      res.set_content("h", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("x-a") + " " + req.body, "text/plain");
    });
    backend.start();
    // A name no resolver knows: only the pinned address can answer for it.
    base = "http://pinned.test:" + std::to_string(backend.port());
  }
};

}  // namespace

TEST(HostFetchRefusals, RequestsThatCannotBeMadeAsWritten) {
  struct Case {
    std::string method, url, expected;
  };
  const std::vector<Case> cases{
      {"GET", "HTTP://a.test/", R"(BadRequest("only http(s) URLs"))"},
      {"GET", "ftp://a.test/", R"(BadRequest("only http(s) URLs"))"},
      {"GET", "http://user@a.test/", R"(BadRequest("URL authority not allowed"))"},
      {"GET", "http://[::1]/", R"(BadRequest("URL authority not allowed"))"},
      {"GET", "http://a.test:/", R"(BadRequest("bad port"))"},
      {"GET", "http://a.test:-1/", R"(BadRequest("bad port"))"},
      {"GET", "http://a.test:65536/", R"(BadRequest("bad port"))"},
      {"GET", "http://:8080/", R"(BadRequest("no host in URL"))"},
      {"GE\"T", "http://a.test/", R"(BadRequest("bad method GE\"T"))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(runtime::host_fetch({c.method, c.url, {}, {}, std::nullopt}, 100, kLoopback)), c.expected) << c.url;

  FakeShell shell;
  runtime::DesktopHost host(shell, std::nullopt, 100, steady_time());
  // The host is lower-cased in the failure, and the query that follows it without a slash is left
  // out. With an empty address list the fetch fails instead of resolving the name itself.
  auto r = host.fetch(get("http://A.Test?q=1"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "offline: a.test: no pinned address");
  EXPECT_EQ(host.invoke({}).error(), "composition runs on the server venue");
  EXPECT_EQ(host.llm_open({}).error(), "this skerrow has no model access");
}

TEST_F(HostFetch, ConnectsOnlyToThePinnedAddress) {
  auto r = runtime::host_fetch(get(base + "/bytes/3"), 100, kLoopback);
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "bbb");

  // Pinned elsewhere: refused, and the failure text does not repeat the URL.
  FakeShell shell;
  runtime::DesktopHost host(shell, std::nullopt, 100, steady_time());
  // The port is the backend's and only the address differs, so a fallback to another address would
  // show up here as a successful fetch.
  auto refused = host.fetch(get(base + "/bytes/1?key=hunter2"), {*IpAddr::parse("127.0.0.3")});
  ASSERT_FALSE(refused);
  // rfind with position 0 is a starts-with test. The prefix matters because run_error_text and
  // fail_payload turn "offline:" into its own failure kind.
  EXPECT_EQ(refused.error().rfind("offline: ", 0), 0u) << refused.error();
  EXPECT_EQ(refused.error().find("hunter2"), std::string::npos) << refused.error();
}

TEST_F(HostFetch, ResponseLimitsRedirectsAndHeaders) {
  // The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not. The error carries the
  // limit, not the size received.
  EXPECT_TRUE(runtime::host_fetch(get(base + "/bytes/10"), 10, kLoopback));
  EXPECT_EQ(failure(runtime::host_fetch(get(base + "/bytes/11"), 10, kLoopback)), "TooLarge(10)");

  // The redirect is handed back as an ordinary response with its status and target. Following it
  // would mean contacting a host that was never pinned.
  auto moved = runtime::host_fetch(get(base + "/moved"), 100, kLoopback);
  ASSERT_TRUE(moved) << failure(moved);
  EXPECT_EQ(moved->status, 302);
  // The server sent "Location", but names reach the caller in lower case, so lookups must use that
  // form.
  EXPECT_NE(std::find(moved->headers.begin(), moved->headers.end(),
                      std::pair<std::string, std::string>{"location", "http://elsewhere.test/"}),
            moved->headers.end());

  auto headers = runtime::host_fetch(get(base + "/headers"), 100, kLoopback);
  ASSERT_TRUE(headers);
  bool plain = false, odd = false;
  for (const auto& [name, value] : headers->headers) {
    plain = plain || (name == "x-plain" && value == "a\tb");
    // Matched by name alone: the header has to be missing altogether, not delivered with a changed
    // value.
    odd = odd || name == "x-odd";
  }
  EXPECT_TRUE(plain);
  EXPECT_FALSE(odd);

  auto posted = runtime::host_fetch({"POST", base + "/echo", {{"x-a", "1"}}, {'h', 'i'}, std::nullopt}, 100, kLoopback);
  ASSERT_TRUE(posted) << failure(posted);
  EXPECT_EQ(std::string(posted->body.begin(), posted->body.end()), "POST 1 hi");
}

// All three hosts write to one shell, so the event count covers them together and must stay at the
// single event from the first.
TEST(DesktopHostOutput, StreamsWholeCharactersOfTheLastStepOnly) {
  FakeShell shell;
  auto emit = [](runtime::DesktopHost& host, std::string_view s) {
    host.emit({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  runtime::DesktopHost last(shell, "run-9", 100, steady_time());
  // This is the first half of a two-byte character. It is held until the second byte arrives,
  // which is why two emits make one token.
  emit(last, "\xC3");
  emit(last, "\xA9");
  auto tokens = shell.events_named("tolvane-pipeline");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].payload.dump(), R"({"ev":"token","runId":"run-9","t":"é"})");

  runtime::DesktopHost blocked(shell, "run-9", 100, steady_time());
  // 0xFF can't begin any UTF-8 character. After it this host streams nothing more, not even the
  // valid text that follows.
  emit(blocked, "\xFF");
  emit(blocked, "more text");
  runtime::DesktopHost earlier(shell, std::nullopt, 100, steady_time());
  emit(earlier, "not streamed");
  EXPECT_EQ(shell.events_named("tolvane-pipeline").size(), 1u);

  auto a = last.seed(), b = last.seed();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->seed, b->seed);
  // The bound is in milliseconds and lies in 2020; a clock reporting seconds would give a value
  // about a thousand times too small.
  EXPECT_GT(a->now_unix_ms, 1'600'000'000'000u);
}

// A module emitting its output a byte at a time once sent the page an event per byte.
TEST(DesktopHostOutput, ComesInBatchesOfWholeCharactersWithTheSameText) {
  FakeShell shell;
  // The test's clock stands still while the text goes out, however slow the machine: only full
  // KiBs leave before the flush.
  auto clock = std::make_shared<FakeTime>();
  runtime::DesktopHost host(shell, "run-1", 1 << 21, clock);
  std::string sent;
  // The piece is 10 bytes long and 1024 is not a multiple of 10, so KiB marks fall at shifting
  // places, often inside a character. The loop ends at exactly 200,000 bytes, which allows at most
  // 195 + 2 = 197 events.
  const std::string piece = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8D";  // 1-, 2-, 3- and 4-byte characters
  while (sent.size() < 200'000) {
    // The span points at the loop variable and is good only for this call, so the host has to keep
    // its own copy of bytes it holds back.
    for (char c : piece) host.emit({reinterpret_cast<const std::uint8_t*>(&c), 1});
    sent += piece;
  }
  // With the clock stopped, the last partial batch has nothing else to push it out.
  host.flush_output();
  auto events = shell.events_named("tolvane-pipeline");
  std::string received;
  for (const auto& e : events) {
    const std::string t = e.payload["t"].get<std::string>();
    EXPECT_FALSE(t.empty());
    received += t;
  }
  EXPECT_EQ(received, sent);
  // The first character at once, a batch per KiB, and the rest at the end.
  EXPECT_LE(events.size(), sent.size() / 1024 + 2);

  // Once 16 ms have passed since the last batch, a single character goes out at once.
  clock->sleep_for(std::chrono::milliseconds(16));
  // No flush follows, so the extra event can only come from emit itself.
  host.emit({reinterpret_cast<const std::uint8_t*>("x"), 1});
  EXPECT_EQ(shell.events_named("tolvane-pipeline").size(), events.size() + 1);
}

TEST(DesktopHostDelegate, AgentFailuresCarryTheRunnerPrefixes) {
  const char* old = std::getenv("PATH");
  // Copied before PATH changes, because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  FakeShell shell;
  runtime::DesktopHost host(shell, std::nullopt, 100, steady_time());
  // Agent names are case-sensitive, so "Claude" is unsupported, while "codex" is known but can't
  // be found on the emptied PATH. These are EXPECTs so that a mismatch still reaches the line
  // restoring PATH.
  EXPECT_EQ(host.delegate({"Claude", "p", std::nullopt}).error(), "agent-unsupported:Claude");
  EXPECT_EQ(host.delegate({"codex", "p", std::nullopt}).error(), "agent-missing:codex");
  ::setenv("PATH", saved.c_str(), 1);
}
