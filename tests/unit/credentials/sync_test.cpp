/*
 * Checks how the device's action configuration is reconciled with the account's copy: first the
 * pure decision and the part of the settings that takes part, then whole runs against a local HTTP
 * server. A whole-run test sets the device's settings, scripts the GET and PUT answers, lets the
 * run finish and then looks at the settings in memory, the settings file, the log and the recorded
 * requests. The handlers run on server threads and read the fixture's fields, so the scripted
 * answers have to be in place before the run starts.
 */
#include "credentials/sync.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <future>
#include <mutex>

#include "failing_writes.h"
#include "fake_backend.h"
#include "file_bytes.h"
#include "temp_home.h"
#include "credentials/token.h"

using nlohmann::json;
using settings_sync::Decision;

// A dirty device pushes whatever else holds. Otherwise nullopt, no answer, leads to nothing, while
// an answer whose config is missing or not an object counts as an empty config: "x" against a
// device with {"a":1} gives push. The comparison takes in the whole account object, so an equal
// config with a further key "x" is still a pull.
TEST(SyncDecide, Rules) {
  const json empty_local = {{"action_config", json::object()}};
  const json local = {{"action_config", {{"a", 1}}}};
  struct Case {
    const char* what;
    bool dirty;
    json local;
    std::optional<json> account;
    Decision expected;
  } cases[] = {
      {"dirty pushes without asking", true, empty_local, std::nullopt, Decision::push},
      {"no account answer", false, local, std::nullopt, Decision::nothing},
      {"account equals device", false, local, local, Decision::nothing},
      {"account differs", false, local, json{{"action_config", {{"a", 2}}}}, Decision::pull},
      {"account has further keys", false, local, json{{"action_config", {{"a", 1}}}, {"x", 1}}, Decision::pull},
      {"account empty, device has entries", false, local, json{{"action_config", json::object()}}, Decision::push},
      {"account config not an object", false, local, json{{"action_config", "x"}}, Decision::push},
      {"account without config", false, local, json::object(), Decision::push},
      {"both empty", false, empty_local, json{{"action_config", json::object()}}, Decision::nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_sync::decide(c.dirty, c.local, c.account), c.expected) << c.what;
}

TEST(SyncSubset, NonObjectConfigCountsAsEmpty) {
  Settings s;
  s.action_config = json::array({1, 2});
  s.theme = "light";
  // The parentheses around the json value keep the preprocessor from splitting it at its commas
  // into further macro arguments. The theme set above must not appear in the result.
  EXPECT_EQ(settings_sync::synced_subset(s), (json{{"action_config", json::object()}}));
  s.action_config = {{"k", "v"}};
  EXPECT_EQ(settings_sync::synced_subset(s), (json{{"action_config", {{"k", "v"}}}}));
}

namespace {

// A scripted account on the fake backend: what GET answers, what PUT answers, and a hook that
// runs inside either request (to change the device's settings mid-flight).
class SyncRun : public ::testing::Test {
 protected:
  TempHome home;
  AppCtx ctx;
  // With these defaults the account answers with an empty configuration, so a clean device that
  // has entries pushes.
  int get_status = 200;
  std::string get_body = R"({"action_config":{}})";
  int put_status = 200;
  // Called on a server thread after the request is recorded and before the answer is filled in;
  // left empty, it is skipped.
  std::function<void()> during_request;
  // Recorded by the handlers themselves: the backend's own log is written only after the answer
  // went out, which can be later than the run's return.
  std::mutex seen_mu;
  std::vector<fake::RecordedRequest> seen;
  // Declared after everything its handlers use, so that it is destroyed first: its destructor
  // stops the server and waits for the handler threads, one of which may still be answering a
  // request the run gave up on, while what they use is still there.
  fake::Backend backend;

  void record(const httplib::Request& req) {
    fake::RecordedRequest r{req.method, req.path, {}, req.body, 0};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      // HTTP header names ignore case, so they are stored in lower case and tests can look up
      // "authorization" directly. The cast to unsigned char is needed because tolower is undefined
      // for negative char values.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(lower, value);
    }
    std::lock_guard lock(seen_mu);
    seen.push_back(std::move(r));
  }
  // Returns a copy made under the lock, so a test can go through it while a late handler is still
  // adding to the original.
  std::vector<fake::RecordedRequest> settings_requests() {
    std::lock_guard lock(seen_mu);
    return seen;
  }

  void SetUp() override {
    // A token has to be there first, because a run without one sends nothing.
    ASSERT_TRUE(token::save(*ctx.token_cache, "tok-1"));
    backend.server().Get("/v1/settings", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (during_request) during_request();
      res.status = get_status;
      res.set_content(get_body, "application/json");
    });
    backend.server().Put("/v1/settings", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (during_request) during_request();
      res.status = put_status;
    });
    backend.start();
    ctx.backend_url = backend.url();
    ctx.settings_path = home.path() / "settings.json";
  }

  // Changes both fields in one step and in memory only; no settings file is written, which lets
  // tests take the existence of that file as a sign that a run saved. Hooks also call it from a
  // server thread.
  void set_local(json config, bool dirty) {
    ctx.settings.with([&](Settings& s) {
      s.action_config = std::move(config);
      s.settings_dirty = dirty;
    });
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    // Cuts the first nine characters, which the expected texts leave out. A line shorter than that
    // would make substr throw.
    for (auto& line : ctx.logger.dump()) out.push_back(line.substr(9));
    return out;
  }
  int requests(const std::string& method) {
    int n = 0;
    for (const auto& r : settings_requests()) n += r.method == method;
    return n;
  }
};

}  // namespace

TEST_F(SyncRun, SignedOutSendsNothing) {
  ASSERT_TRUE(token::clear(*ctx.token_cache));
  // Dirty with entries would lead to a push, so the missing token alone explains the empty request
  // list.
  set_local({{"a", 1}}, true);
  settings_sync::reconcile(ctx);
  EXPECT_TRUE(settings_requests().empty());
}

TEST_F(SyncRun, AdoptsTheAccountsConfiguration) {
  set_local({{"a", 1}}, false);
  get_body = R"({"action_config":{"a":2,"b":[1]}})";
  settings_sync::reconcile(ctx);
  // The account's config replaces the device's as a whole. In a json initializer list {1} becomes
  // the array [1], which matches "b":[1] in the answer.
  EXPECT_EQ(ctx.settings.get().action_config, (json{{"a", 2}, {"b", {1}}}));
  EXPECT_FALSE(ctx.settings.get().settings_dirty);
  EXPECT_EQ(json::parse(read_bytes(ctx.settings_path))["action_config"], (json{{"a", 2}, {"b", {1}}}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"settings sync: adopted account settings"});

  // The GET carries the bearer token and none of the program's other headers.
  auto get = settings_requests().at(0);
  EXPECT_EQ(get.headers.find("authorization")->second, "Bearer tok-1");
  EXPECT_EQ(get.headers.count("x-api-key"), 0u);
  EXPECT_EQ(get.headers.count("x-device-id"), 0u);
}

TEST_F(SyncRun, DirtyRunPushesWithoutAskingAndClearsTheFlag) {
  set_local({{"z", 1}, {"a", "x"}}, true);
  settings_sync::reconcile(ctx);
  EXPECT_EQ(requests("GET"), 0);
  auto put = settings_requests().at(0);
  EXPECT_EQ(put.method, "PUT");
  // json objects keep their keys sorted, so z and a, set in that order, go out as a and z and the
  // body can be compared byte for byte.
  EXPECT_EQ(put.body, R"({"action_config":{"a":"x","z":1}})");
  EXPECT_EQ(put.headers.find("content-type")->second, "application/json");
  EXPECT_EQ(put.headers.find("authorization")->second, "Bearer tok-1");
  EXPECT_FALSE(ctx.settings.get().settings_dirty);
  // The cleared flag must reach the disk too, or the next start would read it as dirty and push
  // again.
  EXPECT_EQ(json::parse(read_bytes(ctx.settings_path))["settings_dirty"], false);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"settings sync: pushed to account"});
}

TEST_F(SyncRun, DirtyNonObjectConfigIsPushedAsEmpty) {
  set_local("not an object", true);
  settings_sync::reconcile(ctx);
  EXPECT_EQ(settings_requests().at(0).body, R"({"action_config":{}})");
}

TEST_F(SyncRun, FailedPushIsLoggedOnlyForADirtyRun) {
  put_status = 500;
  set_local({{"a", 1}}, true);
  settings_sync::reconcile(ctx);
  // The flag stays set after a failed push so that a later run tries again.
  EXPECT_TRUE(ctx.settings.get().settings_dirty);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"settings sync: push failed — will retry on next save/startup"});

  set_local({{"a", 1}}, false);  // account empty, device has entries: a push that fails quietly
  settings_sync::reconcile(ctx);
  EXPECT_EQ(requests("PUT"), 2);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(SyncRun, AccountFailuresChangeNothing) {
  set_local({{"a", 1}}, false);
  // Each answer must count as no answer. The 404 carries a well-formed config, which would be
  // pulled if the status were ignored; the last two have status 200 but are not a JSON object.
  for (auto [status, body] : {std::pair{404, std::string(R"({"action_config":{"b":1}})")}, std::pair{500, std::string()},
                              std::pair{200, std::string("[1,2]")}, std::pair{200, std::string("not json")}}) {
    get_status = status;
    get_body = body;
    settings_sync::reconcile(ctx);
    EXPECT_EQ(ctx.settings.get().action_config, (json{{"a", 1}})) << status << body;
  }
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(std::filesystem::exists(ctx.settings_path));
}

TEST_F(SyncRun, SlowAccountIsGivenUpAtTheLimit) {
  set_local({{"a", 1}}, false);
  get_body = R"({"action_config":{"b":1}})";
  // The account answers only once the reconcile has given up on it.
  std::promise<void> given_up;
  // std::function needs a copyable callable, hence the shared future instead of a plain one. The
  // 30 seconds bound the handler's wait in case the promise is never fulfilled.
  during_request = [answer = given_up.get_future().share()] { answer.wait_for(std::chrono::seconds(30)); };
  settings_sync::reconcile(ctx, std::chrono::milliseconds(150));
  // Releases the handler, so that the server's destructor does not have to wait out the 30
  // seconds. The answer with {"b":1} comes too late to be adopted.
  given_up.set_value();
  EXPECT_EQ(ctx.settings.get().action_config, (json{{"a", 1}}));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SyncRun, SaveDuringTheGetDropsThePull) {
  set_local({{"a", 1}}, false);
  get_body = R"({"action_config":{"b":1}})";
  // The device goes from a clean {"a":1} to a dirty {"c":1} while the GET is open. Adopting
  // {"b":1} afterwards would overwrite what the user has just saved, so the run has to notice the
  // change once the answer is in.
  during_request = [this] { set_local({{"c", 1}}, true); };
  settings_sync::reconcile(ctx);
  EXPECT_EQ(ctx.settings.get().action_config, (json{{"c", 1}}));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SyncRun, SaveDuringThePushKeepsTheFlag) {
  set_local({{"a", 1}}, true);
  // The request already carries {"a":1} when the device changes to {"a":2}. Clearing the flag
  // after this push would leave the newer value marked as sent although the account never got it.
  during_request = [this] { set_local({{"a", 2}}, true); };
  settings_sync::reconcile(ctx);
  EXPECT_TRUE(ctx.settings.get().settings_dirty);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"settings sync: pushed to account"});
}

// What a run could not write is not taken in: the record keeps what the disk says, and the log
// says what happened.
TEST_F(SyncRun, ARunWhoseSaveFailsKeepsTheRecordAsStored) {
  set_local({{"a", 1}}, false);
  get_body = R"({"action_config":{"a":2}})";
  {
    // The inner scope limits the failing writes to the reconcile call.
    FailingWrites failing(Failing::zero_file_size, home.path());
    settings_sync::reconcile(ctx);
  }
  EXPECT_EQ(ctx.settings.get().action_config, (json{{"a", 1}}));

  set_local({{"a", 1}}, true);
  {
    FailingWrites failing(Failing::zero_file_size, home.path());
    settings_sync::reconcile(ctx);
  }
  // The push reached the account before the save failed. Since the disk could not record that, the
  // flag stays set in memory as well.
  EXPECT_EQ(requests("PUT"), 1);
  EXPECT_TRUE(ctx.settings.get().settings_dirty);
  // Adjacent string literals join, so these are two log lines, one from the pull and one from the
  // push.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "settings sync: account settings not adopted, they could not be saved "
                             "(settings.json: File too large)",
                             "settings sync: pushed to account, but settings.json could not record it "
                             "(settings.json: File too large); the next start pushes again"}));
  EXPECT_FALSE(std::filesystem::exists(ctx.settings_path));
}

TEST_F(SyncRun, BackgroundRunCanBeAwaited) {
  set_local({{"a", 1}}, true);
  settings_sync::start(ctx);
  // Without this wait the flag could be read before the PUT is answered, and the run could still
  // be using ctx while the fixture is torn down.
  settings_sync::wait_idle();
  EXPECT_FALSE(ctx.settings.get().settings_dirty);
}
