#include "credentials/sign_in.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "credentials/token.h"
#include "common/ascii.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace {

constexpr const char* kCallbackPage =
    "<!doctype html><meta charset=utf-8><body style='font:15px system-ui;padding:3rem;text-align:center'>"
    "Tolvane — you're signed in.<br>You can close this tab.</body>";

// For a callback that does not carry the state of the sign-in in progress; the sign-in goes on.
constexpr const char* kWrongStatePage =
    "<!doctype html><meta charset=utf-8><body style='font:15px system-ui;padding:3rem;text-align:center'>"
    "Tolvane — this sign-in link does not belong to the sign-in in progress.<br>"
    "Start the sign-in again from Tolvane.</body>";

// The callback is a short GET; nothing a browser sends here comes near this, and a larger body
// is refused before it is read into memory.
constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;

// What the listener's threads hand to the waiting sign-in: callback targets, or the listener's
// own failure.
class Inbox {
 public:
  void push_callback(std::string target) {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(target));
    cv_.notify_all();
  }
  void push_failure(std::string error) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(error);
    cv_.notify_all();
  }
  // The next callback target, or the failure text; nothing when the deadline passed first.
  std::optional<std::pair<bool, std::string>> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !callbacks_.empty() || failure_; })) return std::nullopt;
    if (!callbacks_.empty()) {
      auto target = std::move(callbacks_.front());
      callbacks_.pop_front();
      return std::make_pair(true, std::move(target));
    }
    return std::make_pair(false, *failure_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> callbacks_;
  std::optional<std::string> failure_;
};

bool is_callback(const std::string& target) { return target.size() >= 3 && target.compare(0, 3, "/cb") == 0; }

// The loopback listener: the browser gets the page for the callback that carries the expected
// state; a callback with any other state gets an error page and does not end the sign-in, so a
// stray local request cannot cut a real sign-in short. Stopping it lets a response being written
// finish first.
class Listener {
 public:
  Listener(Inbox& inbox, std::string state) : inbox_(inbox), state_(std::move(state)) {
    // One request per connection and a short idle wait: a browser's spare connection must not
    // hold up closing the listener.
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(1);
    server_.set_payload_max_length(kMaxRequestBodyBytes);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      if (!is_callback(req.target)) {
        res.status = 404;
        return;
      }
      auto values = parse_callback(req.target);
      if (!values.state || *values.state != state_) {
        res.status = 400;
        res.set_content(kWrongStatePage, "text/html; charset=utf-8");
        wrong_state_seen_ = true;
        return;
      }
      // The browser gets the page whatever else the callback carries; it is examined afterwards.
      res.status = 200;
      res.set_content(kCallbackPage, "text/html; charset=utf-8");
      inbox_.push_callback(req.target);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Delete(".*", handle);
    server_.Patch(".*", handle);
  }
  ~Listener() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool wrong_state_seen() const { return wrong_state_seen_; }

  // The port the system picked, or the bind error's text.
  std::pair<int, std::string> start() {
    int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return {0, std::string("could not listen on 127.0.0.1: ") + std::strerror(errno)};
    thread_ = std::thread([this] {
      if (!server_.listen_after_bind()) inbox_.push_failure("the sign-in listener stopped unexpectedly");
      finished_ = true;
    });
    // stop() only reaches a server that is already serving; wait for that (or for its failure)
    // so the listener can always be closed.
    while (!server_.is_running() && !finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {port, {}};
  }

 private:
  Inbox& inbox_;
  const std::string state_;
  std::atomic<bool> wrong_state_seen_{false};
  httplib::Server server_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) << 4 | hex_digit_value(text[i + 2])));
      i += 3;
    } else {
      bytes.push_back(text[i]);
      ++i;
    }
  }
  return utf8_lossy(bytes);
}

CallbackValues parse_callback(std::string_view target) {
  CallbackValues out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  auto query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto key = piece.substr(0, eq);
      auto value = piece.substr(eq + 1);
      if (key == "token") out.token = percent_decode(value);
      else if (key == "state") out.state = percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

SignInOutcome do_sign_in(const std::string& provider, const std::string& backend_url, const Logger& log,
                         const UrlOpener& open, std::chrono::milliseconds deadline) {
  if (!open) return {std::nullopt, "no URL opener"};
  const std::string state = uuid_v4();
  Inbox inbox;
  Listener listener(inbox, state);
  auto [port, bind_error] = listener.start();
  if (port <= 0) return {std::nullopt, bind_error};

  const std::string address =
      backend_url + "/auth/" + provider + "/start?port=" + std::to_string(port) + "&state=" + state;
  if (auto error = open(address)) return {std::nullopt, *error};
  log.log_line("sign-in: opened browser (" + provider + "), loopback :" + std::to_string(port));

  const auto until = std::chrono::steady_clock::now() + deadline;
  // Only a callback with the right state reaches here: other requests are answered by the
  // listener and cannot end the wait or move the deadline.
  auto next = inbox.wait_until(until);
  if (!next) {
    if (listener.wrong_state_seen()) return {std::nullopt, "state mismatch (possible CSRF) — try again"};
    return {std::nullopt, "sign-in timed out"};
  }
  auto& [is_callback_target, text] = *next;
  if (!is_callback_target) return {std::nullopt, text};

  auto values = parse_callback(text);
  if (!values.token) return {std::nullopt, "no token in callback"};
  token::save(*values.token);
  log.log_line("sign-in: session token stored in the sealed file");
  return {std::move(values.token), {}};
}
