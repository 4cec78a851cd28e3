#pragma once
// A small HTTP/1.x listener on 127.0.0.1 for the browser's sign-in callback. It reads every
// request itself, on one thread that waits on all connections at once, so no client can hold up
// another: each connection has a short deadline for its whole request, the request head and body
// are capped whatever their framing (a chunked body is counted as it arrives and never kept), and
// the number of open connections is bounded. What a connection has already sent is read the moment
// it is accepted, and at the bound only a connection that has been silent for a while is closed to
// make room; the others wait in the system's queue. So a local process that opens connections as
// fast as it can delays the browser's callback by a few seconds but never resets it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace loopback {

struct Request {
  std::string method;
  std::string target;  // path and query exactly as received
};

struct Answer {
  int status = 404;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
};

struct Limits {
  // From the connection's accept to the end of its request; a browser sends its callback at once.
  std::chrono::milliseconds request_deadline{5000};
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 64 * 1024;
  std::size_t max_connections = 256;
  // At the bound, a connection from which nothing has arrived for this long may be closed to make
  // room for the next one. The browser sends its request as soon as it is connected.
  std::chrono::milliseconds idle_grace{1000};
};

// Called on the listener's thread for every complete request; keep it short.
using Handler = std::function<Answer(const Request&)>;
// Called once when the listener cannot go on (its wait failed); no request is answered after it.
using FailureHandler = std::function<void(const std::string& error)>;

class Listener {
 public:
  Listener(Handler handler, FailureHandler on_failure, Limits limits = {});
  ~Listener();  // stops the thread and closes every connection
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds 127.0.0.1 on a port the system picks and starts serving: the port, or the error text.
  Result<int> start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reading of one request, apart from the sockets. Feed it the bytes as they arrive.
class RequestReader {
 public:
  explicit RequestReader(const Limits& limits) : limits_(limits) {}

  enum class State { reading, complete, refused };
  // Consumes `data`; bytes past the end of the request are ignored.
  State feed(std::string_view data);
  State state() const { return state_; }
  const Request& request() const { return request_; }
  // Set when refused: the status to answer with.
  int refusal_status() const { return refusal_; }

 private:
  State refuse(int status);
  State parse_head();
  State feed_chunked(std::string_view data);
  // Moves bytes of `data` into line_ up to and including a line break; true once the line is whole.
  bool take_line(std::string_view& data, std::size_t cap);

  const Limits limits_;
  State state_ = State::reading;
  int refusal_ = 0;
  Request request_;
  std::string head_;  // the request head until it is parsed
  std::string line_;  // a chunk-size, chunk-end or trailer line being read
  bool head_done_ = false;
  bool chunked_ = false;
  std::size_t body_left_ = 0;  // bytes of a Content-Length body, or of the current chunk
  std::size_t body_seen_ = 0;
  std::size_t trailer_bytes_ = 0;
  enum class Chunk { size_line, data, data_end, trailer } chunk_ = Chunk::size_line;
};

}  // namespace loopback
