#include "credentials/sign_in.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "app/command_bodies.h"
#include "failing_writes.h"
#include "file_bytes.h"
#include "fake_backend.h"
#include "fake_shell.h"
#include "fake_time.h"
#include "fake_xdg_open.h"
#include "platform/opener.h"
#include "read_only_folder.h"
#include "result_text.h"
#include "socket_client.h"
#include "credentials/sync.h"
#include "eventually.h"
#include "temp_home.h"
#include "credentials/token.h"

namespace {

const char* const mismatch = "state mismatch (possible CSRF) — try again";

// Stands in for the browser: records the address it was asked to open and runs a script on its
// own thread, as a real browser works independently of the program.
class FakeBrowser {
 public:
  using Script = std::function<void(FakeBrowser&, const std::string& url)>;
  explicit FakeBrowser(Script script) : script_(std::move(script)) {}
  ~FakeBrowser() { join(); }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  UrlOpener opener() {
    return [this](const std::string& url) -> Result<> {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      threads_.emplace_back([this, url] { script_(*this, url); });
      return {};
    };
  }

  // The loopback port and state from the sign-in address.
  static std::pair<int, std::string> port_and_state(const std::string& url) {
    std::smatch m;
    static const std::regex pattern(R"(\?port=(\d+)&state=(.*)$)");
    if (!std::regex_search(url, m, pattern)) return {0, {}};
    return {std::stoi(m[1]), m[2]};
  }

  // A GET to the loopback listener with the target exactly as given.
  httplib::Result get(int port, const std::string& target) {
    httplib::Client client("127.0.0.1", port);
    client.set_url_encode(false);
    auto result = client.Get(target.c_str());
    std::lock_guard lock(mu_);
    if (result) answers_.push_back({target, result->status, result->body});
    return result;
  }

  struct Answer {
    std::string target;
    int status;
    std::string body;
  };
  std::vector<Answer> answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

// Another local program opening connections to the listener as fast as it can, and holding every
// one open until the end (those it tries after the sign-in has ended are refused).
class ConnectionFlood {
 public:
  ConnectionFlood(int port, int count)
      : thread_([this, port, count] {
          for (int i = 0; i < count; ++i) {
            clients_.push_back(std::make_unique<SocketClient>(port));
            if (clients_.back()->connected()) ++opened_;
          }
        }) {}
  ~ConnectionFlood() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int opened() const { return opened_.load(); }

 private:
  std::atomic<int> opened_{0};
  std::vector<std::unique_ptr<SocketClient>> clients_;
  std::thread thread_;
};

class SignIn : public ::testing::Test {
 protected:
  TempHome home;
  Logger log;

  // The token cache and the clock of the contexts that sign_in() makes.
  std::shared_ptr<TokenCache> tokens = std::make_shared<TokenCache>();
  std::shared_ptr<const TimeSource> clock = steady_time();

  Result<std::string> sign_in(const std::string& provider, const std::string& backend_url, UrlOpener open) {
    AppCtx ctx;
    ctx.backend_url = backend_url;
    ctx.logger = log;
    ctx.os.open_url = std::move(open);
    ctx.os.clock = clock;
    ctx.token_cache = tokens;
    return do_sign_in(provider, ctx);
  }
  std::optional<std::string> stored_token() { return token::load(*tokens, {}); }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (auto& line : log.dump()) out.push_back(line.substr(9));
    return out;
  }
};

}  // namespace

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Bb", "a+b"},   {"a+b", "a+b"},       {"%zz", "%zz"}, {"a%4", "a%4"},
      {"%e2%80%94", "—"}, {"%E2%80%94", "—"},    {"%", "%"},     {"%ff", "\xEF\xBF\xBD"},
      {"tok==", "tok=="}, {"%25%32%30", "%20"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(ParseCallback, KeysAreExactAndTheLastOneWins) {
  auto v = parse_callback("/cb?Token=x&state=one&token=abc%3D%3D&state=two&junk&x=1=2");
  EXPECT_EQ(v.token, "abc==");
  EXPECT_EQ(v.state, "two");

  EXPECT_FALSE(parse_callback("/cb").state);
  EXPECT_EQ(parse_callback("/cb?token=a=b=&state=s").token, "a=b=");
  EXPECT_EQ(parse_callback("/cb?state=s?token=t").token, std::nullopt);  // the query ends at a second "?"
  EXPECT_EQ(parse_callback("/cb?token=&state=s").token, "");
}

TEST_F(SignIn, ThroughTheBackendLikeABrowser) {
  fake::Backend backend;
  for (auto set : fake::route_sets()) set(backend);
  backend.start();

  FakeBrowser browser([](FakeBrowser& self, const std::string& url) {
    auto [port, state] = FakeBrowser::port_and_state(url);
    self.get(port, "/favicon.ico");  // a stray request first: 404, the wait goes on
    // Follow the sign-in address; the backend redirects to the loopback callback.
    httplib::Client client(url.substr(0, url.find("/auth/")));
    client.set_follow_location(true);
    auto result = client.Get(url.substr(url.find("/auth/")).c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_NE(result->body.find("you're signed in."), std::string::npos);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
  });

  auto outcome = sign_in("github", backend.url(), browser.opener());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "fake-session-token");
  EXPECT_EQ(stored_token(), "fake-session-token");

  ASSERT_EQ(browser.opened().size(), 1u);
  auto [port, state] = FakeBrowser::port_and_state(browser.opened()[0]);
  EXPECT_EQ(browser.opened()[0], backend.url() + "/auth/github/start?port=" + std::to_string(port) + "&state=" + state);
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(browser.answers().at(0).status, 404);
  EXPECT_EQ(browser.answers().at(0).body, "");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"sign-in: opened browser (github), loopback :" + std::to_string(port),
                                                   "sign-in: session token stored in the sealed file"}));
}

TEST_F(SignIn, CallbackOutcomes) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& state)> target;
    std::optional<std::string> token;
    const char* error;
  } cases[] = {
      {"right state, no token", [](auto& s) { return "/cb?state=" + s; }, {}, "no token in callback"},
      {"/cbx counts as the callback", [](auto& s) { return "/cbx?token=a%2Bb&state=" + s; }, "a+b", ""},
      {"empty token is a token", [](auto& s) { return "/cb?state=" + s + "&token="; }, "", ""},
  };
  for (const auto& c : cases) {
    tokens = std::make_shared<TokenCache>();
    ASSERT_TRUE(token::clear(*tokens));
    FakeBrowser browser([&](FakeBrowser& self, const std::string& url) {
      auto [port, state] = FakeBrowser::port_and_state(url);
      auto result = self.get(port, c.target(state));
      // The page is shown whatever the callback carried.
      ASSERT_TRUE(result) << c.what;
      EXPECT_EQ(result->status, 200) << c.what;
    });
    auto outcome = sign_in("google", "http://127.0.0.1:1", browser.opener());
    EXPECT_EQ(outcome ? std::optional(*outcome) : std::nullopt, c.token) << c.what;
    EXPECT_EQ(outcome ? "" : outcome.error(), c.error) << c.what;
    EXPECT_EQ(stored_token(), c.token) << c.what;  // nothing stored on failure
  }
}

TEST_F(SignIn, WrongStatesAndOversizedRequestsDoNotEndTheSignIn) {
  const std::string big(1 << 20, 'x');
  int big_status = 0;
  FakeBrowser browser([&](FakeBrowser& self, const std::string& url) {
    auto [port, state] = FakeBrowser::port_and_state(url);
    for (std::string target : {std::string("/cb?token=t&state=00000000-0000-4000-8000-000000000000"),
                               std::string("/cb"), std::string("/cb?state=nope"), "/cb?token=t&State=" + state})
      self.get(port, target);
    httplib::Client client("127.0.0.1", port);
    if (auto r = client.Post(("/cb?token=evil&state=" + state).c_str(), big, "text/plain")) big_status = r->status;
    self.get(port, "/cb?token=good&state=" + state);
  });
  auto outcome = sign_in("google", "http://127.0.0.1:1", browser.opener());
  ASSERT_EQ(result_text(outcome), "ok");
  EXPECT_EQ(*outcome, "good");
  EXPECT_EQ(stored_token(), "good");
  EXPECT_EQ(big_status, 413);
  auto answers = browser.answers();
  ASSERT_EQ(answers.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].status, 400) << answers[i].target;
    EXPECT_NE(answers[i].body.find("does not belong to the sign-in in progress"), std::string::npos);
  }
  EXPECT_EQ(answers[4].status, 200);
}

TEST_F(SignIn, HangingConnectionsAndEndlessBodiesDoNotKeepTheCallbackWaiting) {
  // The endless body is refused (an answer of 413, or the connection closed under the sender)
  // long before the sender would be done, and the real callback is answered all the same.
  int chunked_status = 0;
  std::size_t offered = 0;
  // Connections that send a byte now and then but never finish their request.
  std::vector<std::unique_ptr<SocketClient>> hanging;
  std::atomic<bool> done{false};
  std::thread trickle;
  FakeBrowser browser([&](FakeBrowser& self, const std::string& url) {
    auto [port, state] = FakeBrowser::port_and_state(url);
    for (int i = 0; i < 64; ++i) {
      hanging.push_back(std::make_unique<SocketClient>(port));
      hanging.back()->send("GET /cb?token=slow&state=" + state);
    }
    trickle = std::thread([&] {
      while (!done) {
        for (auto& client : hanging) client->send("X");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    SocketClient endless(port);
    endless.send("POST /cb?token=evil&state=" + state + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    while (offered < (std::size_t{512} << 20) && endless.send(piece)) offered += piece.size();
    chunked_status = http_status(endless.read_all());
    self.get(port, "/cb?token=good&state=" + state);
  });
  auto outcome = sign_in("google", "http://127.0.0.1:1", browser.opener());
  done = true;
  browser.join();
  trickle.join();
  ASSERT_EQ(result_text(outcome), "ok");
  EXPECT_EQ(*outcome, "good");
  EXPECT_NE(chunked_status, 200);
  EXPECT_LT(offered, std::size_t{64} << 20);
}

// A thousand connections opened as fast as they go, and held: the browser's callback, arriving
// while the listener is full, is still answered and the sign-in gets its token.
TEST_F(SignIn, TheCallbackIsAnsweredDuringAConnectionFlood) {
  // The flood's own ends of its connections, beside the listener's.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1500) GTEST_SKIP() << "only " << files.rlim_cur << " open files allowed";

  // The sign-in's time limit is on the test's clock, moved past it once the browser is done: a
  // callback that was lost fails the test at once instead of after two minutes.
  auto time = std::make_shared<FakeTime>();
  clock = time;
  std::unique_ptr<ConnectionFlood> flood;
  int status = 0;
  FakeBrowser browser([&](FakeBrowser&, const std::string& url) {
    struct EndTheWait {
      std::shared_ptr<FakeTime> time;
      ~EndTheWait() { time->sleep_for(kSignInDeadline); }
    } end{time};
    auto [port, state] = FakeBrowser::port_and_state(url);
    flood = std::make_unique<ConnectionFlood>(port, 1000);
    // More than the listener keeps at once are open before the browser comes, and more follow.
    ASSERT_TRUE(eventually([&] { return flood->opened() >= 300; }, std::chrono::seconds(60)));
    SocketClient callback(port);
    ASSERT_TRUE(callback.send("GET /cb?token=flooded&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    status = http_status(callback.read_all());  // waits up to 30 s
  });
  auto outcome = sign_in("google", "http://127.0.0.1:1", browser.opener());
  browser.join();
  ASSERT_TRUE(flood);
  flood->join();
  EXPECT_EQ(status, 200);
  ASSERT_EQ(result_text(outcome), "ok");
  EXPECT_EQ(*outcome, "flooded");
}

// A token that cannot be sealed still signs this session in; the log says it will not outlive it,
// and the restarted program is signed out, as that line warned.
TEST_F(SignIn, ATokenThatCannotBeSealedIsLoggedAsLastingThisSessionOnly) {
  for (Failing how : {Failing::folder_is_a_file, Failing::zero_file_size}) {
    tokens = std::make_shared<TokenCache>();
    std::size_t seen = log_lines().size();
    FakeBrowser browser([](FakeBrowser& self, const std::string& url) {
      auto [port, state] = FakeBrowser::port_and_state(url);
      self.get(port, "/cb?token=tok-" + state.substr(0, 4) + "&state=" + state);
    });
    Result<std::string> outcome = fail(std::string("not run"));
    {
      FailingWrites failing(how, home.support());
      outcome = sign_in("google", "http://127.0.0.1:1", browser.opener());
      browser.join();
    }
    ASSERT_EQ(result_text(outcome), "ok") << failing_name(how);
    EXPECT_EQ(stored_token(), *outcome) << failing_name(how);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), seen + 2) << failing_name(how);
    EXPECT_EQ(lines[seen + 1].rfind("sign-in: the session token could not be stored in the sealed file (", 0), 0u)
        << lines[seen + 1];
    EXPECT_TRUE(lines[seen + 1].ends_with("); it will not outlive this session")) << lines[seen + 1];

    tokens = std::make_shared<TokenCache>();  // a restart
    write_bytes(home.support() / ".kc-migration-done", "1");
    EXPECT_FALSE(stored_token()) << failing_name(how);
  }
}

// Signing in as another account whose token cannot be sealed: the earlier account's sealed token
// must not sign the next start in. Where it can be removed it goes; where it cannot (a read-only
// folder), the log says that the next start will be that earlier account, and it is.
TEST_F(SignIn, AnUnsealedSignInDoesNotLeaveTheEarlierAccountForTheNextStart) {
  write_bytes(home.support() / ".kc-migration-done", "1");
  auto sign_in_as_b = [this] {
    FakeBrowser browser([](FakeBrowser& self, const std::string& url) {
      auto [port, state] = FakeBrowser::port_and_state(url);
      self.get(port, "/cb?token=account-b&state=" + state);
    });
    auto outcome = sign_in("google", "http://127.0.0.1:1", browser.opener());
    browser.join();
    return result_text(outcome) + " | " + (log_lines().empty() ? "" : log_lines().back());
  };
  const std::string unsealed = "ok | sign-in: the session token could not be stored in the sealed file (session.enc: ";

  ASSERT_TRUE(token::save_session(home.support(), "account-a"));
  std::string outcome;
  {
    FailingWrites failing(Failing::zero_file_size, home.support());
    outcome = sign_in_as_b();
  }
  EXPECT_EQ(outcome.rfind(unsealed, 0), 0u) << outcome;
  EXPECT_TRUE(outcome.ends_with(
      "; it will not outlive this session, and the earlier account's token was removed: the next start is signed out"))
      << outcome;
  EXPECT_EQ(stored_token(), "account-b");
  tokens = std::make_shared<TokenCache>();  // a restart
  EXPECT_EQ(stored_token(), std::nullopt);

  ASSERT_TRUE(token::save_session(home.support(), "account-a"));
  outcome = in_read_only_folder(home.path(), home.support(), sign_in_as_b);
  EXPECT_EQ(outcome.rfind(unsealed, 0), 0u) << outcome;
  EXPECT_NE(outcome.find("; it will not outlive this session, and the earlier account's token stays in session.enc "
                         "(removing it failed: session.enc: Permission denied): the next start will be signed in as "
                         "that earlier account"),
            std::string::npos)
      << outcome;
  tokens = std::make_shared<TokenCache>();
  EXPECT_EQ(stored_token(), "account-a");
}

// The browser moves the test's clock past the deadline once its requests are answered: the
// sign-in ends by the clock, without waiting two minutes.
TEST_F(SignIn, OnlyAWrongStateBeforeTheTimeLimitIsAMismatch) {
  auto time = std::make_shared<FakeTime>();
  clock = time;
  FakeBrowser browser([time](FakeBrowser& self, const std::string& url) {
    self.get(FakeBrowser::port_and_state(url).first, "/cb?token=t&state=wrong");
    time->sleep_for(kSignInDeadline);
  });
  auto outcome = sign_in("google", "http://127.0.0.1:1", browser.opener());
  EXPECT_EQ(result_text(outcome), mismatch);
  EXPECT_FALSE(stored_token());
}

TEST_F(SignIn, TimesOutWhateverElseArrives) {
  auto time = std::make_shared<FakeTime>();
  clock = time;
  FakeBrowser browser([time](FakeBrowser& self, const std::string& url) {
    auto port = FakeBrowser::port_and_state(url).first;
    for (int i = 0; i < 3; ++i) self.get(port, "/favicon.ico");
    time->sleep_for(kSignInDeadline - std::chrono::milliseconds(1));
    self.get(port, "/favicon.ico");  // just before the deadline: the wait goes on
    time->sleep_for(std::chrono::milliseconds(1));
  });
  auto outcome = sign_in("google", "http://127.0.0.1:1", browser.opener());
  EXPECT_EQ(result_text(outcome), "sign-in timed out");
  EXPECT_FALSE(stored_token());
  browser.join();
  ASSERT_EQ(browser.answers().size(), 4u);
  for (const auto& answer : browser.answers()) EXPECT_EQ(answer.status, 404);
}

TEST_F(SignIn, OpenerFailureIsTheError) {
  auto outcome = sign_in("google", "http://127.0.0.1:1",
                            [](const std::string&) -> Result<> { return fail("no browser here"); });
  EXPECT_EQ(result_text(outcome), "no browser here");
  EXPECT_TRUE(log_lines().empty());
}

// The desktop's own opener, finding no browser, ends with status 3: the command rejects with that
// at once (the test's clock never moves, so only the opener's verdict can end it) and the
// popover is no longer held open.
TEST_F(SignIn, ASystemOpenerThatFailsEndsTheSignInAtOnce) {
  FakeXdgOpen xdg_open("exit 3");
  auto time = std::make_shared<FakeTime>();
  AppCtx ctx;
  ctx.backend_url = "http://127.0.0.1:1";
  ctx.logger = log;
  ctx.os.clock = time;
  ctx.os.open_url = [](const std::string& url) { return platform::open_url(url); };
  FakeShell shell;
  std::atomic<bool> ended{false};
  CommandResult result = fail(std::string("not run"));
  std::thread command([&] {
    result = cmd_sign_in(shell, ctx, "github");
    ended = true;
  });
  const bool ended_by_itself = eventually([&] { return ended.load(); }, std::chrono::seconds(30));
  time->sleep_for(kSignInDeadline);  // ends a sign-in that would wait for a browser that never came
  command.join();
  EXPECT_TRUE(ended_by_itself);
  EXPECT_EQ(result_text(result), "the browser could not be opened: xdg-open exited with status 3");
  EXPECT_EQ(xdg_open.args().rfind("1|http://127.0.0.1:1/auth/github/start?port=", 0), 0u);
  EXPECT_FALSE(ctx.signing_in->load());
  EXPECT_TRUE(log_lines().empty());  // no "opened browser" line
}

TEST_F(SignIn, CommandHoldsTheFlagForTheWholeExchange) {
  AppCtx ctx;
  ctx.backend_url = "http://127.0.0.1:1";
  bool flag_during = false;
  FakeBrowser browser([&](FakeBrowser& self, const std::string& url) {
    flag_during = ctx.signing_in->load();
    auto [port, state] = FakeBrowser::port_and_state(url);
    self.get(port, "/cb?state=" + state);
  });
  ctx.os.open_url = browser.opener();
  FakeShell shell;
  auto result = cmd_sign_in(shell, ctx, "google");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no token in callback");
  EXPECT_TRUE(flag_during);
  EXPECT_FALSE(ctx.signing_in->load());
}

TEST_F(SignIn, CommandStoresTheTokenAndStartsSettingsSync) {
  fake::Backend backend;
  for (auto set : fake::route_sets()) set(backend);
  backend.start();
  AppCtx ctx;
  ctx.backend_url = backend.url();
  ctx.settings_path = home.path() / "settings.json";
  FakeBrowser browser([](FakeBrowser&, const std::string& url) {
    httplib::Client client(url.substr(0, url.find("/auth/")));
    client.set_follow_location(true);
    client.Get(url.substr(url.find("/auth/")).c_str());
  });
  ctx.os.open_url = browser.opener();
  FakeShell shell;
  auto result = cmd_sign_in(shell, ctx, "google");
  settings_sync::wait_idle();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "fake-session-token");
  EXPECT_FALSE(ctx.signing_in->load());
  // The backend logs a request once its answer is out, which may trail the run a little.
  std::vector<fake::RecordedRequest> sync_requests;
  eventually([&] { return !(sync_requests = backend.requests_to("/v1/settings")).empty(); }, std::chrono::seconds(30));
  ASSERT_EQ(sync_requests.size(), 1u);
  EXPECT_EQ(sync_requests[0].headers.find("authorization")->second, "Bearer fake-session-token");
}
