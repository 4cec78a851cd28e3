/*
 * Runs an HTTP server for tests and logs what it answered. The constructor installs the handlers
 * shared by all routes, start() binds the port and serves from thread_, and stop() ends that
 * thread. Server threads append to requests_ under mu_, while tests read copies through
 * requests(). Route files queue their functions in route_sets(), for a caller to apply to a
 * Backend before start().
 */
#include "fake_backend.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <stdexcept>

namespace fake {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

Backend::Backend() {
  // The pages call the backend cross-origin from their own scheme: answer CORS preflights.
  server_.Options(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  // Recorded before the answer is written, so a client that has its answer always finds its
  // request in the log.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", req.has_header("Origin") ? req.get_header_value("Origin") : "*");
    res.set_header("Access-Control-Allow-Headers", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    RecordedRequest r{req.method, req.path, {}, req.body, res.status};
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  });
}

Backend::~Backend() { stop(); }

void Backend::start(int port) {
  if (port > 0)
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  else
    port_ = server_.bind_to_any_port("127.0.0.1");
  // Thrown before the thread exists, so stop() and the destructor then have nothing to join.
  if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Backend::stop() {
  // Not joinable before start() or after an earlier stop(), which turns such a call into a no-op.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::vector<RecordedRequest> Backend::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> Backend::requests_to(const std::string& path) const {
  auto all = requests();
  std::vector<RecordedRequest> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& r) { return r.path == path; });
  return out;
}

std::vector<RouteSet>& route_sets() {
  // A function-local static is built on first use, so RegisterRoutes objects in other files can
  // add to it during static initialization, whatever their order.
  static std::vector<RouteSet> sets;
  return sets;
}

}  // namespace fake
