// The update feed on the scripted server, set up by the environment of the test that starts it:
//   TOLVANE_FAKE_UPDATE_VERSION  the version offered (unset: the feed answers 204, no update)
//   TOLVANE_FAKE_UPDATE_PROGRAM  the file packaged as the new program
//   TOLVANE_FAKE_UPDATE_KEY      the test key pair's secret half that signs the package
//   TOLVANE_FAKE_UPDATE_MODE     "good" (default), "bad-signature", "truncated" or "hang"
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_backend.h"
#include "update_signing.h"

namespace fake {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Offer {
  std::string version, mode, package, signature;
};

std::shared_ptr<const Offer> make_offer() {
  auto offer = std::make_shared<Offer>();
  offer->version = env("TOLVANE_FAKE_UPDATE_VERSION");
  offer->mode = env("TOLVANE_FAKE_UPDATE_MODE");
  if (offer->version.empty()) return offer;
  std::ifstream in(env("TOLVANE_FAKE_UPDATE_PROGRAM"), std::ios::binary);
  std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offer->package = update_signing::package(program);
  if (auto key = update_signing::load(env("TOLVANE_FAKE_UPDATE_KEY"))) {
    std::string signed_bytes = offer->mode == "bad-signature" ? offer->package + "tampered" : offer->package;
    offer->signature = update_signing::sign(*key, signed_bytes);
  }
  return offer;
}

void update_routes(Backend& backend) {
  auto offer = make_offer();
  backend.server().Get("/updates/latest.json", [offer](const httplib::Request& req, httplib::Response& res) {
    if (offer->version.empty()) {
      res.status = 204;
      return;
    }
    nlohmann::json entry = {{"url", "http://" + req.get_header_value("Host") + "/updates/tolvane.tar.gz"},
                            {"signature", offer->signature}};
    nlohmann::json manifest = {{"version", offer->version},
                               {"notes", "test release"},
                               {"pub_date", "2026-01-01T00:00:00Z"},
                               {"platforms", {{"linux-x86_64-tar.gz", entry}}}};
    res.set_content(manifest.dump(), "application/json");
  });
  backend.server().Get("/updates/tolvane.tar.gz", [offer](const httplib::Request&, httplib::Response& res) {
    const std::size_t full = offer->package.size();
    if (offer->mode == "truncated") {
      // Announces the whole package, sends half of it and hangs up.
      res.set_content_provider(full, "application/octet-stream", [offer, full](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= full / 2) return false;
        sink.write(offer->package.data(), full / 2);
        return true;
      });
      return;
    }
    if (offer->mode == "hang") {
      res.set_content_provider(full, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 300 && sink.is_writable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      });
      return;
    }
    res.set_content(offer->package, "application/octet-stream");
  });
}

const RegisterRoutes registered(update_routes);

}  // namespace

}  // namespace fake
