#pragma once
// One backend request over libcurl: its own handle, one time limit for the whole exchange, and
// the reply body handed over piece by piece as it arrives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Request {
  std::string method = "POST";  // "POST", "PUT" or "GET"
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::string body;                  // the POST or PUT body
  std::chrono::milliseconds time_limit{0};
  // Called once before the first piece of a body whose length the reply announces
  // (Content-Length), with the status and that length; returning false stops the transfer there.
  std::function<bool(long status, std::uint64_t length)> on_length;
};

struct Outcome {
  bool sent = false;   // a status line arrived and the body was read to its end (or the reader stopped)
  long status = 0;     // the HTTP status when one arrived
  std::string error;   // the client's failure text when not sent
  bool stopped = false;  // the reader asked to stop before the end of the body
};

// Called with the status and each piece of the body; returning false stops the transfer there.
using BodyReader = std::function<bool(long status, std::string_view piece)>;

// Sends the request and feeds the reply to `read`. A connection, time-limit or read failure
// gives sent = false with the client's text (the status may already be set).
Outcome perform(const Request& request, const BodyReader& read);

}  // namespace http
