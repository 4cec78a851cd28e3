/*
 * Sends feedback and automatic fault reports to an in-process HTTP server and checks what arrives
 * there, what the caller gets back and what is logged. The Feedback fixture answers /v1/feedback
 * with whatever its status field holds, so a test sets the status and then sends. User feedback
 * carries the API key, plus the bearer token when signed in; automatic reports carry neither.
 * Those reports finish in the background, so their outcome is awaited in the log before the
 * server's requests are read.
 */
#include "app/feedback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/command_bodies.h"
#include "build_config.h"
#include "app/fault_report.h"
#include "credentials/token.h"
#include "eventually.h"
#include "fake_backend.h"
#include "temp_home.h"

using nlohmann::json;

namespace {

// Matches the end of a log line, so whatever precedes the message does not matter, but text after
// it would.
bool log_has(const Logger& log, const std::string& line) {
  for (const auto& l : log.dump())
    if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0) return true;
  return false;
}

// Polls for up to 20 seconds, for lines written by a report that is still being sent.
bool wait_for_log(const Logger& log, const std::string& line) {
  return eventually([&] { return log_has(log, line); }, std::chrono::seconds(20));
}

struct Feedback : testing::Test {
  TempHome home;
  fake::Backend backend;
  int status = 200;
  AppCtx ctx;

  void SetUp() override {
    // The handler reads status at each request, so a change made by a test applies from its next
    // send on.
    backend.server().Post("/v1/feedback", [this](const httplib::Request&, httplib::Response& res) { res.status = status; });
    backend.start();
    ctx.backend_url = backend.url();
    ctx.api_key = "k-123";
  }
};

}  // namespace

TEST(FeedbackBody, KeysInByteOrderWithAbsentFieldsAsNull) {
  FeedbackForm form{"feedback", std::nullopt, std::nullopt, "it works", std::nullopt};
  // The whole text is compared, which pins the key order and shows that absent fields are sent as
  // null, not left out.
  EXPECT_EQ(feedback_body(form).dump(),
            R"({"app_version":")" + std::string(build::version) + R"(","body":"it works","diagnostics":null,"email":null,"kind":"feedback","name":null,"platform":"linux"})");
  form.name = "Ada";
  form.email = "ada@example.org";
  form.diagnostics = "d";
  auto body = feedback_body(form);
  EXPECT_EQ(body["name"], "Ada");
  EXPECT_EQ(body["email"], "ada@example.org");
  EXPECT_EQ(body["diagnostics"], "d");
}

TEST_F(Feedback, SignedOutSendsTheKeyAloneAndSignedInAddsTheBearer) {
  auto result = cmd_send_feedback(ctx, "feedback", std::nullopt, std::nullopt, "hello", false);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result.value().is_null());
  EXPECT_TRUE(log_has(ctx.logger, "feedback sent (feedback)"));

  // The token is read at the time of sending, so the same context sends the bearer header from now
  // on.
  ASSERT_TRUE(token::save(*ctx.token_cache, "tok-9"));
  ctx.logger.log_line("a line before sending");
  ASSERT_TRUE(cmd_send_feedback(ctx, "diagnostics", "Ada", std::nullopt, "note", true).ok());

  auto sent = backend.requests_to("/v1/feedback");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.find("x-api-key")->second, "k-123");
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
  EXPECT_EQ(sent[0].headers.find("content-type")->second, "application/json");
  // The first call passed false for the diagnostics, so the field is null; the second call's text
  // has to include the log.
  EXPECT_EQ(json::parse(sent[0].body)["diagnostics"], nullptr);
  EXPECT_EQ(sent[1].headers.find("x-api-key")->second, "k-123");
  EXPECT_EQ(sent[1].headers.find("authorization")->second, "Bearer tok-9");
  auto body = json::parse(sent[1].body);
  EXPECT_EQ(body["kind"], "diagnostics");
  EXPECT_NE(body["diagnostics"].get<std::string>().find("a line before sending"), std::string::npos);
}

TEST_F(Feedback, RefusedReportsGiveTheirTextsAndLogTheStatus) {
  struct Case {
    int status;
    std::string error;
  };
  // Only 429 has a sentence of its own for the user; other statuses are reported as "HTTP" and the
  // number. The log line has the same form for all three.
  for (const auto& c : {Case{429, "Too many reports sent from this network just now. Please try again later."},
                        Case{500, "HTTP 500"}, Case{404, "HTTP 404"}}) {
    status = c.status;
    auto result = cmd_send_feedback(ctx, "feedback", std::nullopt, std::nullopt, "x", false);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(log_has(ctx.logger, "feedback failed: HTTP " + std::to_string(c.status)));
  }
}

TEST_F(Feedback, NoAnswerWithinTheLimitRejectsWithTheClientsTextAndLogsNothing) {
  backend.server().Post("/v1/slow/v1/feedback", [](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  // The sender appends /v1/feedback to the base URL, which leads to the slow route above. Its
  // two-second sleep outlasts the 300 ms limit.
  FeedbackTarget target{backend.url() + "/v1/slow", "k", std::nullopt, std::chrono::milliseconds(300)};
  auto sent = send_feedback(target, {"feedback", {}, {}, "x", {}}, ctx.logger);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("timed out"), std::string::npos) << sent.error();

  FeedbackTarget offline{"http://127.0.0.1:1", "k", std::nullopt};
  EXPECT_FALSE(send_feedback(offline, {"feedback", {}, {}, "x", {}}, ctx.logger));
  // Failures without an HTTP answer go back to the caller only, unlike refused reports, which are
  // logged with their status.
  for (const auto& line : ctx.logger.dump()) EXPECT_EQ(line.find("feedback"), std::string::npos) << line;
}

TEST_F(Feedback, AutomaticReportCarriesNeitherKeyNorTokenAndLogsItsWay) {
  // Signed in on purpose: without a stored token, its absence from the request would prove
  // nothing.
  ASSERT_TRUE(token::save(*ctx.token_cache, "tok-secret"));
  fault_report::report_hotkey_watchdog(backend.url(), ctx.logger, true);
  EXPECT_TRUE(log_has(ctx.logger, "fault report: queued (hotkey_recovered)"));
  ASSERT_TRUE(wait_for_log(ctx.logger, "fault report: hotkey_recovered sent"));
  auto sent = backend.requests_to("/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.count("x-api-key"), 0u);
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
  EXPECT_EQ(sent[0].headers.count("x-device-id"), 0u);
  EXPECT_EQ(sent[0].body.find("tok-secret"), std::string::npos);
  EXPECT_EQ(sent[0].body,
            R"({"app_version":")" + std::string(build::version) + R"(","body":"[automatic] hotkey listener recovered after a watchdog alarm","email":null,"kind":"diagnostics","name":null,"platform":"linux"})");

  // The flag picks the kind and the text: true reported hotkey_recovered above, false reports
  // hotkey_dead.
  status = 429;
  fault_report::report_hotkey_watchdog(backend.url(), ctx.logger, false);
  EXPECT_TRUE(wait_for_log(ctx.logger, "fault report: hotkey_dead HTTP 429"));
  EXPECT_EQ(json::parse(backend.requests_to("/v1/feedback").back().body)["body"],
            "[automatic] hotkey listener stopped receiving input (watchdog alarm, repair did not restore it)");

  // Called directly, the upload has ended when it returns, so the log is searched without waiting.
  // It takes the complete address, whereas report_hotkey_watchdog takes the base URL.
  fault_report::upload_fault_report("http://127.0.0.1:1/v1/feedback", "hotkey_dead", json::object(), ctx.logger);
  bool failed_line = false;
  for (const auto& l : ctx.logger.dump()) failed_line |= l.find("fault report: hotkey_dead failed: ") != std::string::npos;
  EXPECT_TRUE(failed_line);
}
