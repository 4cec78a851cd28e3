#include "credentials/sign_in.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "credentials/loopback_listener.h"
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

// What the listener's thread hands to the waiting sign-in: callback targets, or the listener's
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
  // The next callback target, or the listener's failure text; nothing when `clock` passed the
  // deadline first.
  std::optional<Result<std::string>> wait_until(const TimeSource& clock, TimeSource::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!clock.wait_until(cv_, lock, deadline, [&] { return !callbacks_.empty() || failure_.has_value(); }))
      return std::nullopt;
    if (!callbacks_.empty()) {
      auto target = std::move(callbacks_.front());
      callbacks_.pop_front();
      return Result<std::string>(std::move(target));
    }
    return Result<std::string>(fail(*failure_));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> callbacks_;
  std::optional<std::string> failure_;
};

bool is_callback(const std::string& target) { return target.size() >= 3 && target.compare(0, 3, "/cb") == 0; }

// What the loopback listener answers: the browser gets the page for the callback that carries the
// expected state; a callback with any other state gets an error page and does not end the
// sign-in, so a stray local request cannot cut a real sign-in short.
class CallbackDesk {
 public:
  CallbackDesk(Inbox& inbox, std::string state) : inbox_(inbox), state_(std::move(state)) {}

  loopback::Answer answer(const loopback::Request& req) {
    if (!is_callback(req.target)) return {404, {}, {}};
    auto values = parse_callback(req.target);
    if (!values.state || *values.state != state_) {
      wrong_state_seen_ = true;
      return {400, "text/html; charset=utf-8", kWrongStatePage};
    }
    // The browser gets the page whatever else the callback carries; it is examined afterwards.
    inbox_.push_callback(req.target);
    return {200, "text/html; charset=utf-8", kCallbackPage};
  }

  bool wrong_state_seen() const { return wrong_state_seen_; }

 private:
  Inbox& inbox_;
  const std::string state_;
  std::atomic<bool> wrong_state_seen_{false};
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

Result<std::string> do_sign_in(const std::string& provider, AppCtx& ctx) {
  const UrlOpener& open = ctx.os.open_url;
  const Logger& log = ctx.logger;
  if (!open) return fail("no URL opener");
  const std::string state = uuid_v4();
  Inbox inbox;
  CallbackDesk desk(inbox, state);
  loopback::Listener listener([&desk](const loopback::Request& req) { return desk.answer(req); },
                              [&inbox](const std::string& error) { inbox.push_failure(error); });
  auto started = listener.start();
  if (!started) return fail(std::move(started).error());
  const int port = *started;

  const std::string address =
      ctx.backend_url + "/auth/" + provider + "/start?port=" + std::to_string(port) + "&state=" + state;
  if (auto opened = open(address); !opened) return fail(std::move(opened).error());
  log.log_line("sign-in: opened browser (" + provider + "), loopback :" + std::to_string(port));

  const auto until = ctx.os.clock->now() + kSignInDeadline;
  // Only a callback with the right state reaches here: other requests are answered by the
  // listener and cannot end the wait or move the deadline.
  auto next = inbox.wait_until(*ctx.os.clock, until);
  if (!next) {
    if (desk.wrong_state_seen()) return fail("state mismatch (possible CSRF) — try again");
    return fail("sign-in timed out");
  }
  if (!*next) return fail(std::move(*next).error());

  auto values = parse_callback(next->value());
  if (!values.token) return fail("no token in callback");
  // The sign-in holds for this session either way; the log says whether it survives a restart,
  // and as whom the next start will be signed in.
  auto saved = token::save(*ctx.token_cache, *values.token);
  if (saved) {
    log.log_line("sign-in: session token stored in the sealed file");
  } else {
    std::string line = "sign-in: the session token could not be stored in the sealed file (" + saved.sealed.error() +
                       "); it will not outlive this session";
    if (saved.earlier == token::EarlierToken::removed)
      line += ", and the earlier account's token was removed: the next start is signed out";
    else if (saved.earlier == token::EarlierToken::stays)
      line += ", and the earlier account's token stays in session.enc (removing it failed: " +
              saved.earlier_removal_error + "): the next start will be signed in as that earlier account";
    log.log_line(line);
  }
  return std::move(*values.token);
}
