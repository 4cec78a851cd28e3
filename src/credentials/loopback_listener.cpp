#include "credentials/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/unique_fd.h"

namespace loopback {

namespace {

using Clock = std::chrono::steady_clock;

// After the answer the client may still be sending (a refused body, for one): reading and dropping
// a little more before closing lets it see the answer instead of a reset, without letting it keep
// the connection.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr std::size_t kMaxChunkLineBytes = 1024;
// Out of descriptors with none to spare: how long to leave the queue alone before trying again.
constexpr std::chrono::milliseconds kAcceptRetry{200};

// A decimal length of at most 18 digits (no sign, no spaces inside).
std::optional<std::size_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// A chunk size: hexadecimal digits, then optional extensions after ";".
std::optional<std::size_t> parse_chunk_size(std::string_view line) {
  line = trim_ascii(line.substr(0, line.find(';')));
  if (line.empty() || line.size() > 15) return std::nullopt;
  std::size_t value = 0;
  for (char c : line) {
    if (!is_hex_digit(c)) return std::nullopt;
    value = value * 16 + static_cast<std::size_t>(hex_digit_value(c));
  }
  return value;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

std::string response_bytes(const Answer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += answer.body;
  return out;
}

}  // namespace

// --- reading one request ----------------------------------------------------------------------

RequestReader::State RequestReader::refuse(int status) {
  refusal_ = status;
  return state_ = State::refused;
}

RequestReader::State RequestReader::feed(std::string_view data) {
  if (state_ != State::reading) return state_;
  if (!head_done_) {
    std::size_t before = head_.size();
    head_.append(data);
    auto end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
    if (end == std::string::npos) {
      if (head_.size() > limits_.max_head_bytes) return refuse(431);
      return state_;
    }
    if (end + 4 > limits_.max_head_bytes) return refuse(431);
    data.remove_prefix(end + 4 - before);
    head_.resize(end + 2);  // keeps the last header's line break
    if (parse_head() != State::reading) return state_;
    head_done_ = true;
    head_.clear();
    head_.shrink_to_fit();
    if (!chunked_ && body_left_ == 0) return state_ = State::complete;
  }
  if (chunked_) return feed_chunked(data);
  std::size_t taken = std::min(body_left_, data.size());
  body_left_ -= taken;
  if (body_left_ == 0) state_ = State::complete;
  return state_;
}

RequestReader::State RequestReader::parse_head() {
  std::string_view head = head_;
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return refuse(400);
  request_.method = std::string(request_line.substr(0, first_space));
  request_.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
  if (request_.method.empty() || request_.target.empty() || request_line.substr(last_space + 1).rfind("HTTP/1.", 0) != 0)
    return refuse(400);

  std::optional<std::size_t> content_length;
  bool transfer_encoding = false;
  for (std::size_t at = line_end + 2; at < head.size();) {
    auto next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    at = next + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line[colon - 1] == ' ' || line[colon - 1] == '\t')
      return refuse(400);
    auto name = line.substr(0, colon);
    auto value = trim_ascii(line.substr(colon + 1));
    if (equal_ignoring_ascii_case(name, "content-length")) {
      auto length = parse_length(value);
      if (!length || (content_length && *content_length != *length)) return refuse(400);
      content_length = length;
    } else if (equal_ignoring_ascii_case(name, "transfer-encoding")) {
      // Only "chunked" alone is understood; a second or other coding is not.
      if (transfer_encoding || !equal_ignoring_ascii_case(value, "chunked")) return refuse(501);
      transfer_encoding = true;
    }
  }
  // Both framings at once is how requests are smuggled past a proxy: never guess which one counts.
  if (transfer_encoding && content_length) return refuse(400);
  if (content_length && *content_length > limits_.max_body_bytes) return refuse(413);
  chunked_ = transfer_encoding;
  body_left_ = content_length.value_or(0);
  return state_;
}

bool RequestReader::take_line(std::string_view& data, std::size_t cap) {
  auto end = data.find('\n');
  std::size_t take = end == std::string_view::npos ? data.size() : end + 1;
  line_.append(data.substr(0, std::min(take, cap + 1 - std::min(cap + 1, line_.size()))));
  data.remove_prefix(take);
  return end != std::string_view::npos;
}

RequestReader::State RequestReader::feed_chunked(std::string_view data) {
  while (!data.empty() && state_ == State::reading) {
    switch (chunk_) {
      case Chunk::size_line: {
        bool whole = take_line(data, kMaxChunkLineBytes);
        if (line_.size() > kMaxChunkLineBytes) return refuse(400);
        if (!whole) break;
        auto size = parse_chunk_size(std::string_view(line_).substr(0, line_.size() - 1));
        line_.clear();
        if (!size) return refuse(400);
        if (*size > limits_.max_body_bytes - body_seen_) return refuse(413);
        body_left_ = *size;
        chunk_ = *size == 0 ? Chunk::trailer : Chunk::data;
        break;
      }
      case Chunk::data: {
        std::size_t taken = std::min(body_left_, data.size());
        body_left_ -= taken;
        body_seen_ += taken;
        data.remove_prefix(taken);
        if (body_left_ == 0) chunk_ = Chunk::data_end;
        break;
      }
      case Chunk::data_end: {
        bool whole = take_line(data, 2);
        if (line_.size() > 2) return refuse(400);
        if (!whole) break;
        bool bare = line_ == "\r\n" || line_ == "\n";
        line_.clear();
        if (!bare) return refuse(400);
        chunk_ = Chunk::size_line;
        break;
      }
      case Chunk::trailer: {
        std::size_t before = line_.size();
        bool whole = take_line(data, limits_.max_head_bytes);
        trailer_bytes_ += line_.size() - before;
        if (trailer_bytes_ > limits_.max_head_bytes) return refuse(431);
        if (!whole) break;
        bool last = line_ == "\r\n" || line_ == "\n";
        line_.clear();
        if (last) return state_ = State::complete;
        break;
      }
    }
  }
  return state_;
}

// --- the listener -----------------------------------------------------------------------------

struct Listener::Impl {
  struct Connection {
    Connection(UniqueFd socket, Clock::time_point now, const Limits& limits)
        : fd(std::move(socket)), deadline(now + limits.request_deadline), last_heard(now), reader(limits) {}
    UniqueFd fd;
    Clock::time_point deadline;
    Clock::time_point last_heard;  // accepted, or the last byte read, or the answer sent
    RequestReader reader;
    enum class Phase { reading, writing, lingering } phase = Phase::reading;
    std::string out;
    std::size_t sent = 0;
    std::size_t drained = 0;
  };

  Handler handler;
  FailureHandler on_failure;
  Limits limits;
  UniqueFd listen_fd;
  UniqueFd wake_read, wake_write;
  std::list<Connection> connections;  // oldest first
  Clock::time_point accept_retry_at{};
  std::thread thread;

  void run();
  void accept_new();
  // When the connection may be closed to make room: silent for the grace, and not in the middle of
  // sending an answer.
  Clock::time_point evictable_at(const Connection& c) const {
    return c.phase == Connection::Phase::writing ? Clock::time_point::max() : c.last_heard + limits.idle_grace;
  }
  // Closes the connection that has been silent longest past the grace; false when there is none.
  bool evict_idle(Clock::time_point now);
  // Whether a new connection can be taken now, else when to look again.
  bool can_accept(Clock::time_point now, Clock::time_point& retry) const;
  // False when the connection is finished and is to be closed.
  bool on_readable(Connection& c);
  bool on_writable(Connection& c);
  void answer(Connection& c, const Answer& a);
};

Listener::Listener(Handler handler, FailureHandler on_failure, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->on_failure = std::move(on_failure);
  impl_->limits = limits;
}

Listener::~Listener() {
  if (impl_->thread.joinable()) {
    char byte = 1;
    while (::write(impl_->wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    impl_->thread.join();
  }
}

Result<int> Listener::start() {
  auto failed = [](const char* what) {
    return fail(std::string("could not listen on 127.0.0.1: ") + what + ": " + std::strerror(errno));
  };
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.ok()) return failed("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  if (::listen(sock.get(), SOMAXCONN) != 0) return failed("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("getsockname");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return failed("pipe");
  impl_->wake_read = UniqueFd(wake[0]);
  impl_->wake_write = UniqueFd(wake[1]);
  impl_->listen_fd = std::move(sock);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  return ntohs(addr.sin_port);
}

void Listener::Impl::run() {
  std::vector<pollfd> fds;
  std::vector<std::list<Connection>::iterator> polled;
  for (;;) {
    fds.assign({{wake_read.get(), POLLIN, 0}, {listen_fd.get(), POLLIN, 0}});
    polled.clear();
    auto now = Clock::now();
    auto first_deadline = Clock::time_point::max();
    // With no room, the listening socket is not watched (it would wake the wait at once, again and
    // again); the wait ends instead when a connection may give up its place.
    if (!can_accept(now, first_deadline)) fds[1].events = 0;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      short events = it->phase == Connection::Phase::writing ? POLLOUT : POLLIN;
      fds.push_back({it->fd.get(), events, 0});
      polled.push_back(it);
      first_deadline = std::min(first_deadline, it->deadline);
    }
    int timeout = -1;
    if (first_deadline != Clock::time_point::max()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(first_deadline - now).count();
      timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      on_failure(std::string("the sign-in listener stopped: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents) return;  // stopping
    for (std::size_t i = 0; i < polled.size(); ++i) {
      auto& c = *polled[i];
      short revents = fds[i + 2].revents;
      if (!revents) continue;
      bool keep = c.phase == Connection::Phase::writing ? on_writable(c) : on_readable(c);
      if (!keep) connections.erase(polled[i]);
    }
    now = Clock::now();
    connections.remove_if([&](const Connection& c) { return c.deadline <= now; });
    if (fds[1].revents) accept_new();
  }
}

bool Listener::Impl::evict_idle(Clock::time_point now) {
  auto idlest = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (evictable_at(*it) <= now && (idlest == connections.end() || it->last_heard < idlest->last_heard)) idlest = it;
  }
  if (idlest == connections.end()) return false;
  connections.erase(idlest);
  return true;
}

bool Listener::Impl::can_accept(Clock::time_point now, Clock::time_point& retry) const {
  if (now < accept_retry_at) {
    retry = std::min(retry, accept_retry_at);
    return false;
  }
  if (connections.size() < limits.max_connections) return true;
  auto first = Clock::time_point::max();
  for (const auto& c : connections) first = std::min(first, evictable_at(c));
  if (first <= now) return true;
  retry = std::min(retry, first);
  return false;
}

void Listener::Impl::accept_new() {
  for (;;) {
    auto now = Clock::now();
    // Full: a connection that has been silent for a while makes room. When every one is busy, the
    // newcomers wait in the system's queue rather than push out one that may be the browser's.
    if (connections.size() >= limits.max_connections && !evict_idle(now)) return;
    int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error != EMFILE && error != ENFILE) return;  // the queue is empty (or broken: the wait says so)
      // Out of descriptors: a silent connection gives its own, or the queue is left for a while.
      if (evict_idle(now)) continue;
      accept_retry_at = now + kAcceptRetry;
      return;
    }
    auto& c = connections.emplace_back(UniqueFd(fd), now, limits);
    // What it has sent already is read now: a callback that waited in the queue behind a flood is
    // answered at once instead of taking a place and waiting for the next turn.
    if (!on_readable(c)) connections.pop_back();
  }
}

bool Listener::Impl::on_readable(Connection& c) {
  char buffer[16384];
  // A few reads per turn, so one fast sender cannot starve the others.
  for (int round = 0; round < 4; ++round) {
    ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;  // the client gave up (or finished lingering)
    c.last_heard = Clock::now();
    if (c.phase == Connection::Phase::lingering) {
      c.drained += static_cast<std::size_t>(n);
      if (c.drained > kLingerBytes) return false;
      continue;
    }
    auto state = c.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (state == RequestReader::State::complete) {
      answer(c, handler(c.reader.request()));
      return on_writable(c);
    }
    if (state == RequestReader::State::refused) {
      answer(c, Answer{c.reader.refusal_status(), {}, {}});
      return on_writable(c);
    }
  }
  return true;
}

void Listener::Impl::answer(Connection& c, const Answer& a) {
  c.out = response_bytes(a);
  c.sent = 0;
  c.phase = Connection::Phase::writing;
  c.deadline = Clock::now() + limits.request_deadline;
}

bool Listener::Impl::on_writable(Connection& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.sent += static_cast<std::size_t>(n);
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  c.phase = Connection::Phase::lingering;
  c.out.clear();
  c.last_heard = Clock::now();
  c.deadline = std::min(c.deadline, c.last_heard + kLingerTime);
  return true;
}

}  // namespace loopback
