#include "sample_services.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fake {

namespace {

using nlohmann::json;

// Published texts live in memory, a bounded number of a bounded size: the server runs for as long
// as someone tries the program, and nothing it holds needs to outlive it.
constexpr std::size_t kMaxArtifacts = 100;
constexpr std::size_t kMaxArtifactBytes = 5 << 20;

struct State {
  std::mutex mu;
  std::map<std::string, std::string> artifacts;  // id -> text
  std::deque<std::string> order;                  // ids, oldest first
  // One account's figures, so that the panels agree: the credit balance the price quote shows is
  // the one a redeem adds to, and the wallet's USDC balance holds the amount ready to redeem
  // beside one still on the way.
  std::int64_t credits = 120;
  std::int64_t ready_cents = 300;
  std::int64_t on_the_way_cents = 250;
  std::mt19937_64 random{std::random_device{}()};
};

// What a redeemed USDC cent is worth: a dollar buys 100 credits.
constexpr std::int64_t kCreditsPerCent = 1;

// An amount of USDC as the real service sends it: a decimal text, "0" when there is none.
std::string usdc_text(std::int64_t cents) {
  if (cents == 0) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return text;
}

void send_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool has_bearer(const httplib::Request& req) {
  return req.get_header_value("Authorization").rfind("Bearer ", 0) == 0;
}

// The identity the real service asks of the share and wallet calls: an account or a device.
bool has_identity(const httplib::Request& req) {
  return has_bearer(req) || (req.has_header("x-api-key") && req.has_header("x-device-id"));
}

// 32 lower-case hexadecimal digits, the form of the real service's artifact ids.
std::string new_id(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += kHex[random() % 16];
  return id;
}

void account_routes(Backend& backend) {
  backend.server().Get("/v1/me", [](const httplib::Request& req, httplib::Response& res) {
    if (!has_bearer(req)) return send_json(res, {{"message", "sign in first"}}, 401);
    send_json(res, {{"id", "sample-user"}, {"name", "Sample User"}, {"email", "sample.user@example.com"},
                    {"provider", "github"}, {"is_tester", false}});
  });
  backend.server().Post("/v1/feedback", [](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["body"].is_string()) return send_json(res, {{"message", "no message"}}, 400);
    std::printf("feedback received: kind=%s, %zu characters\n", body.value("kind", "?").c_str(),
                body["body"].get<std::string>().size());
    std::fflush(stdout);
    send_json(res, {{"received", true}});
  });
}

void wallet_routes(Backend& backend, const std::shared_ptr<State>& state,
                   const std::vector<std::string>& free_action_ids) {
  // The sample actions charge nothing, so each is quoted free beside the current balance.
  backend.server().Post("/v1/credits/quote", [state, free_action_ids](const httplib::Request&, httplib::Response& res) {
    json actions = json::array();
    for (const auto& id : free_action_ids) actions.push_back({{"id", id}, {"credits", 0}});
    std::lock_guard lock(state->mu);
    send_json(res, {{"actions", actions}, {"balance", state->credits}});
  });
  // Until the first redeem the wallet holds an amount ready to redeem; after it, only the one
  // still on the way.
  backend.server().Get("/v1/wallet", [state](const httplib::Request& req, httplib::Response& res) {
    if (!has_identity(req)) return send_json(res, {{"message", "no identity"}}, 401);
    std::lock_guard lock(state->mu);
    send_json(res, {{"address", "0x5c3bD6a1f2e94a7b8C0d1E2f3A4b5C6d7E8f9A0b"},
                    {"usdc_balance", usdc_text(state->ready_cents + state->on_the_way_cents)},
                    {"redeemable", usdc_text(state->ready_cents)}});
  });
  backend.server().Post("/v1/wallet/redeem", [state](const httplib::Request& req, httplib::Response& res) {
    if (!has_identity(req)) return send_json(res, {{"message", "no identity"}}, 401);
    std::lock_guard lock(state->mu);
    const std::int64_t credited = state->ready_cents * kCreditsPerCent;
    state->credits += credited;
    state->ready_cents = 0;
    send_json(res, {{"balance", state->credits}, {"credited", credited}});
  });
}

void artifact_routes(Backend& backend, const std::shared_ptr<State>& state) {
  backend.server().Post("/v1/artifacts", [&backend, state](const httplib::Request& req, httplib::Response& res) {
    if (!has_identity(req)) return send_json(res, {{"message", "no identity"}}, 401);
    if (req.body.size() > kMaxArtifactBytes) return send_json(res, {{"message", "too large"}}, 413);
    std::lock_guard lock(state->mu);
    const std::string id = new_id(state->random);
    state->artifacts[id] = req.body;
    state->order.push_back(id);
    if (state->order.size() > kMaxArtifacts) {
      state->artifacts.erase(state->order.front());
      state->order.pop_front();
    }
    send_json(res, {{"id", id}, {"url", backend.url() + "/s/" + id}, {"expires_at", "in 90 days"}});
  });
  backend.server().Delete(R"(/v1/artifacts/([0-9a-f]{32}))", [state](const httplib::Request& req, httplib::Response& res) {
    if (!has_identity(req)) return send_json(res, {{"message", "no identity"}}, 401);
    std::lock_guard lock(state->mu);
    state->artifacts.erase(req.matches[1]);
    res.status = 204;
  });
  backend.server().Get(R"(/s/([0-9a-f]{32}))", [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mu);
    auto it = state->artifacts.find(req.matches[1]);
    if (it == state->artifacts.end()) {
      res.status = 404;
      res.set_content("This link was revoked or never existed.\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(it->second, "text/plain; charset=utf-8");
  });
}

}  // namespace

void add_sample_service_routes(Backend& backend, const std::vector<std::string>& free_action_ids) {
  auto state = std::make_shared<State>();
  account_routes(backend);
  wallet_routes(backend, state, free_action_ids);
  artifact_routes(backend, state);
}

}  // namespace fake
