// The account's settings on the scripted server: GET answers what the last PUT stored (an empty
// configuration at first); both need a bearer token.
#include <mutex>

#include <nlohmann/json.hpp>

#include "fake_backend.h"

namespace fake {

namespace {

void settings_routes(Backend& backend) {
  struct Account {
    std::mutex mu;
    nlohmann::json settings = {{"action_config", nlohmann::json::object()}};
  };
  auto account = std::make_shared<Account>();
  auto signed_in = [](const httplib::Request& req) {
    return req.get_header_value("Authorization").rfind("Bearer ", 0) == 0;
  };
  backend.server().Get("/v1/settings", [account, signed_in](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req)) {
      res.status = 401;
      return;
    }
    std::lock_guard lock(account->mu);
    res.set_content(account->settings.dump(), "application/json");
  });
  backend.server().Put("/v1/settings", [account, signed_in](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req)) {
      res.status = 401;
      return;
    }
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(account->mu);
    account->settings = std::move(body);
    res.status = 204;
  });
}

const RegisterRoutes registered(settings_routes);

}  // namespace

}  // namespace fake
