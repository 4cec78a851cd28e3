#pragma once
// A fake of the maker's backend for tests: a real HTTP server on 127.0.0.1 and a free port.
// Register routes on server() before start(); every request is recorded.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  int status = 0;
};

class Backend {
 public:
  Backend();
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  httplib::Server& server() { return server_; }

  // Binds (to `port`, or to a free port when 0) and serves on a background thread; returns once
  // it accepts connections.
  void start(int port = 0);
  void stop();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

// Route sets of the scripted server, one per area (routes_*.cpp). Each registers its routes.
using RouteSet = void (*)(Backend&);
std::vector<RouteSet>& route_sets();
struct RegisterRoutes {
  explicit RegisterRoutes(RouteSet set) { route_sets().push_back(set); }
};

}  // namespace fake
