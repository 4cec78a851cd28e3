// The local backend that ./scripts/start.sh runs beside the program answers every panel in the
// shape the program's clients take (the feedback sender here; the page's account, wallet, share
// and markdown views through the same fields they read), and the tests' server keeps answering
// 404 where some tests rely on it.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/feedback.h"
#include "fake_backend.h"
#include "sample_actions.h"

using nlohmann::json;

namespace {

struct LocalBackend : testing::Test {
  fake::Backend backend;
  std::unique_ptr<httplib::Client> client;

  void SetUp() override {
    fake::add_sample_routes(backend);
    for (auto set : fake::route_sets()) set(backend);
    backend.start();
    client = std::make_unique<httplib::Client>(backend.url());
  }
};

// The headers the page sends for a device without an account.
const httplib::Headers device = {{"x-api-key", "k"}, {"x-device-id", "d"}};

json body_of(const httplib::Result& res) {
  return res ? json::parse(res->body, nullptr, false) : json();
}

}  // namespace

TEST_F(LocalBackend, FeedbackIsAccepted) {
  Logger log;
  FeedbackForm form{"feedback", std::nullopt, std::nullopt, "it works", std::nullopt};
  EXPECT_TRUE(send_feedback({backend.url(), "k", std::nullopt}, form, log));
}

TEST_F(LocalBackend, TheAccountNeedsASessionToken) {
  EXPECT_EQ(client->Get("/v1/me")->status, 401);
  auto me = body_of(client->Get("/v1/me", {{"Authorization", "Bearer fake-session-token"}}));
  EXPECT_EQ(me.value("name", ""), "Sample User");
  EXPECT_EQ(me.value("is_tester", true), false);
}

TEST_F(LocalBackend, ASharedTextIsReadableAtItsLinkUntilRevoked) {
  auto posted = client->Post("/v1/artifacts?filename=note.md", device, "shared words", "text/plain; charset=utf-8");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200);
  auto answer = body_of(posted);
  const std::string id = answer.value("id", "");
  const std::string url = answer.value("url", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  ASSERT_EQ(url, backend.url() + "/s/" + id);
  EXPECT_EQ(client->Get("/s/" + id)->body, "shared words");
  EXPECT_EQ(client->Delete("/v1/artifacts/" + id, device)->status, 204);
  EXPECT_EQ(client->Get("/s/" + id)->status, 404);
  EXPECT_EQ(client->Post("/v1/artifacts?filename=note.md", "x", "text/plain")->status, 401);  // no identity
}

// The figures of the panels agree, as one account's would: the redeem adds what the wallet said
// was ready to the balance the price quote showed, the next open's quote shows the new balance,
// and the wallet's USDC balance loses what was redeemed and keeps what is still on the way.
TEST_F(LocalBackend, TheWalletRedeemsOnceAndTheFiguresAgree) {
  auto usdc = [](const json& amount) { return std::stod(amount.get<std::string>()); };
  auto quote = [&] { return body_of(client->Post("/v1/credits/quote", device, R"({"chars":5})", "application/json")); };
  const json first_quote = quote();
  ASSERT_TRUE(first_quote["balance"].is_number()) << first_quote;
  const std::int64_t before = first_quote["balance"];
  // Every sample action is quoted, and free: no run takes credits from that balance.
  std::vector<json> listed;
  for (const auto& action : body_of(client->Get("/v1/actions"))["actions"]) listed.push_back(action["id"]);
  std::vector<json> quoted;
  for (const auto& q : first_quote["actions"]) {
    quoted.push_back(q["id"]);
    EXPECT_EQ(q.value("credits", -1), 0) << q;
  }
  EXPECT_EQ(quoted, listed);

  auto wallet = body_of(client->Get("/v1/wallet", device));
  EXPECT_FALSE(wallet.value("address", "").empty());
  EXPECT_EQ(wallet.value("redeemable", ""), "3.00");
  const double on_the_way = usdc(wallet["usdc_balance"]) - usdc(wallet["redeemable"]);
  EXPECT_GT(on_the_way, 0) << "the USDC balance holds what is ready to redeem: " << wallet;

  auto redeemed = body_of(client->Post("/v1/wallet/redeem", device, "{}", "application/json"));
  EXPECT_EQ(redeemed.value("credited", 0), 300);  // 100 credits a dollar
  EXPECT_EQ(redeemed.value("balance", 0), before + 300);
  EXPECT_EQ(quote().value("balance", 0), before + 300) << "the next open shows the redeemed credits";

  wallet = body_of(client->Get("/v1/wallet", device));
  EXPECT_EQ(wallet.value("redeemable", ""), "0");
  EXPECT_DOUBLE_EQ(usdc(wallet["usdc_balance"]), on_the_way);

  redeemed = body_of(client->Post("/v1/wallet/redeem", device, "{}", "application/json"));
  EXPECT_EQ(redeemed.value("credited", -1), 0);
  EXPECT_EQ(redeemed.value("balance", 0), before + 300);
}

TEST_F(LocalBackend, AMarkdownActionAnswersADiagramWhoseLabelsHoldOnlyWords) {
  auto listing = body_of(client->Get("/v1/actions"));
  auto actions = listing["actions"];
  auto notes = std::find_if(actions.begin(), actions.end(), [](const json& a) { return a["id"] == "notes_markdown"; });
  ASSERT_NE(notes, actions.end());
  EXPECT_EQ((*notes)["render"], "markdown");

  auto result = fake::sample_result("notes_markdown", "say \"hi\" --> [x]\nnext");
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("| Words | 5 |"), std::string::npos) << *result;
  EXPECT_NE(result->find("```mermaid\nflowchart LR\n  start([selection]) --> w0[\"say\"] --> w1[\"hi\"] --> w2[\"…\"] --> "
                         "w3[\"x\"] --> w4[\"next\"]\n```"),
            std::string::npos)
      << *result;
}

TEST(TestBackend, LeavesTheSampleRoutesOut) {
  fake::Backend backend;
  for (auto set : fake::route_sets()) set(backend);
  backend.start();
  httplib::Client client(backend.url());
  EXPECT_EQ(client.Get("/v1/me", {{"Authorization", "Bearer t"}})->status, 404);
  EXPECT_EQ(client.Get("/v1/wallet", device)->status, 404);
  EXPECT_EQ(client.Post("/v1/feedback", "{}", "application/json")->status, 404);
  EXPECT_EQ(client.Post("/v1/artifacts?filename=a", device, "x", "text/plain")->status, 404);
}
