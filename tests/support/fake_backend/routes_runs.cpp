/*
 * Plays back scripted event streams and error replies, chosen by the action id in the request
 * body, to exercise a client's stream parser and error handling. answer_segment() tries the HTTP
 * errors first, then the sample results, then the scripted streams, and falls back to echoing the
 * input. Streams go through stream(), which hands the server one piece per callback; only "hang"
 * installs its own provider. No state is kept between requests.
 */
#include "routes_runs.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "sample_actions.h"

namespace fake {

namespace {

// The blank line ends the event. dump() escapes line breaks inside strings, so a value stays on a
// single data line.
std::string data_line(const nlohmann::json& value) { return "data: " + value.dump() + "\n\n"; }
std::string text_item(const std::string& t) { return data_line({{"t", t}}); }

// A stream sent in pieces, with an optional pause between pieces; `drop_after` closes the
// connection after that many pieces instead of finishing.
void stream(httplib::Response& res, std::vector<std::string> pieces, std::chrono::milliseconds pause = {},
            std::size_t drop_after = SIZE_MAX) {
  // The provider runs after the handler has returned, so it must own its data. The position sits
  // behind a pointer because the lambda's own captures are read-only and a copy of the lambda must
  // share the count.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  auto next = std::make_shared<std::size_t>(0);
  res.set_chunked_content_provider("text/event-stream", [=](std::size_t, httplib::DataSink& sink) {
    // Tested before the end of the list, so a drop wins over a normal finish. With drop_after 1,
    // the first call sends piece 0 and the second returns false, which aborts the response. The
    // default SIZE_MAX is never reached.
    if (*next == drop_after) return false;
    if (*next >= shared->size()) {
      sink.done();
      return true;
    }
    // No wait before the first piece, so n pieces take n - 1 pauses.
    if (pause.count() > 0 && *next > 0) std::this_thread::sleep_for(pause);
    const auto& piece = (*shared)[(*next)++];
    return sink.write(piece.data(), piece.size());
  });
}

const std::string done = "event: done\ndata: {}\n\n";

void answer_segment(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, a malformed body becomes a discarded value that is not an object. The
  // action is then empty and the request ends in the echo branch with no words.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  std::string action = body.is_object() ? body.value("action_id", "") : "";
  std::string input = body.is_object() ? body.value("input", "") : "";
  std::uint64_t segment = body.is_object() ? body.value("segment", 0ull) : 0;

  auto error_reply = [&](int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "application/json");
  };
  if (action == "http-401") return error_reply(401, R"({"code":"out_of_pixie","message":"sign in"})");
  if (action == "http-402-empty") return error_reply(402, "{}");
  if (action == "http-402-text") return error_reply(402, "payment required");
  if (action == "http-404") return error_reply(404, R"({"message":"no such route"})");
  if (action == "http-410") return error_reply(410, R"({"code":"vendor_suspended","message":"provider suspended"})");
  if (action == "http-500") return error_reply(500, "");
  if (action == "unknown-action") return error_reply(400, R"({"message":"unknown action: unknown-action"})");

  // Sample actions send their whole result as one item, followed by a receipt that repeats the
  // request's segment number.
  if (auto sample = sample_result(action, input))
    return stream(res, {text_item(*sample), "event: receipt\n" + data_line({{"segment", segment}, {"settlement", "settled"}}),
                        done});
  if (action == "three") return stream(res, {text_item("one "), text_item("two "), text_item("three"), done});
  // Piece and event boundaries differ here: the id and retry lines arrive before the data line of
  // their event, and the third piece holds two complete events. A client must buffer across reads
  // and split within them.
  if (action == "crlf")
    return stream(res, {": comment\r\nid: 1\r\nretry: 100\r\n", "data: {\"t\":\"one \"}\r\n\r\n",
                        "data: {\"t\":\"two \"}\r\n\r\ndata: {\"t\":\"three\"}\r\n\r\n", "event: done\r\n\r\n"});
  if (action == "empty") return stream(res, {done});
  if (action == "huge") return stream(res, {text_item(std::string(1 << 20, 'x')), done});
  // Running out of pieces still closes the chunked body properly; only the done event is absent.
  // "broken" below cuts the connection instead.
  if (action == "ends-early") return stream(res, {text_item("half "), text_item("an answer")});
  if (action == "error-pixie")
    return stream(res, {"event: error\n" +
                        data_line({{"code", "out_of_pixie"}, {"message", "top up"}, {"needed", 5}, {"available", -1}})});
  if (action == "text-then-error")
    return stream(res, {text_item("partial"), "event: error\n" + data_line({{"code", "out_of_pixie"}})});
  if (action == "error-then-done") return stream(res, {"event: error\ndata: {not json\n\n", done});
  if (action == "audio") return stream(res, {data_line({{"audio", {{"b64", "SUQz"}}}}), done});
  // Written by hand because dump() throws on a string that is not valid UTF-8.
  if (action == "bad-utf8") return stream(res, {text_item("fine"), "data: {\"t\":\"\xff\"}\n\n", done});
  if (action == "slow") {
    std::vector<std::string> pieces;
    for (int i = 0; i < 500; ++i) pieces.push_back(text_item("tick "));
    pieces.push_back(done);
    // 501 pieces with 500 pauses of 20 ms last at least 10 seconds, which leaves time to cancel
    // midway.
    return stream(res, std::move(pieces), std::chrono::milliseconds(20));
  }
  if (action == "broken") return stream(res, {text_item("before the break"), text_item("never")}, {}, 1);
  if (action == "hang") {
    auto started = std::chrono::steady_clock::now();
    res.set_chunked_content_provider("text/event-stream", [started](std::size_t, httplib::DataSink& sink) {
      // Nothing to say; poll so that a client that gave up (or a stopping server) ends the wait.
      while (sink.is_writable() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    });
    return;
  }

  // "echo": the input back, word by word.
  std::vector<std::string> pieces;
  std::istringstream words(input);
  std::string word;
  bool first = true;
  // Extraction drops the original whitespace, and later words carry one leading space: "a  b" is
  // sent as "a" and " b". Empty input sends just the receipt and done.
  while (words >> word) {
    pieces.push_back(text_item((first ? "" : " ") + word));
    first = false;
  }
  pieces.push_back("event: receipt\n" + data_line({{"segment", segment}, {"settlement", "settled"}}));
  pieces.push_back(done);
  stream(res, std::move(pieces));
}

}  // namespace

void add_run_routes(Backend& backend) {
  backend.server().Post("/v1/runs/segment", answer_segment);
  backend.server().Post("/v1/usage/events", [](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    // On an object without "events", operator[] inserts null, which is not an array, so the count
    // is 0.
    std::size_t n = body.is_object() && body["events"].is_array() ? body["events"].size() : 0;
    res.set_content(nlohmann::json{{"accepted", n}}.dump(), "application/json");
  });
}

static RegisterRoutes runs(add_run_routes);

}  // namespace fake
