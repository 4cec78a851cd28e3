// Browser sign-in on the scripted server: the start address sends the browser straight back to
// the program's loopback listener with a fixed session token and the state it was given.
#include "fake_backend.h"

namespace fake {

namespace {

void auth_routes(Backend& backend) {
  backend.server().Get(R"(/auth/([^/]+)/start)", [](const httplib::Request& req, httplib::Response& res) {
    auto port = req.get_param_value("port");
    auto state = req.get_param_value("state");
    if (port.empty() || state.empty()) {
      res.status = 400;
      return;
    }
    res.set_redirect("http://127.0.0.1:" + port + "/cb?token=fake-session-token&state=" + state);
  });
}

const RegisterRoutes registered(auth_routes);

}  // namespace

}  // namespace fake
