/*
 * Uses the bind of a socket as the lock. acquire() turns the result of bind into an outcome:
 * success makes this process the primary, and a taken name leads to a connect whose peer decides
 * between already_running and unguarded. The primary's descriptor is its hold on the name, watch()
 * empties the queue behind it, and release() gives up both.
 */
#include "shell/single_instance.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace shell {

namespace {

// The kernel fills in SO_PEERCRED, so the uid does not depend on anything the other process says.
// A failed query counts as a stranger.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Accepting takes the connection off the queue; left there, it would keep the descriptor readable
// and wake the main loop again and again.
gboolean on_notice(int listen_fd, GIOCondition, gpointer) {
  int peer = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // A later start of this user, or a stranger: either way nothing changes here.
  if (peer >= 0) ::close(peer);
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::string SingleInstance::default_name() {
  std::string name = "app.tolvane.desktop-" + std::to_string(::getuid());
  // Each X display is a session of its own (and each test runs on its own display).
  if (const char* display = std::getenv("DISPLAY"); display && *display) name += std::string("-") + display;
  return name;
}

SingleInstance SingleInstance::acquire(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte is the leading NUL: with Linux's 108-byte sun_path a name of 107 bytes fits and
  // one of 108 is refused.
  if (name.size() + 1 > sizeof addr.sun_path) return {Outcome::unguarded, -1, "instance name too long"};
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // a leading NUL: the abstract namespace
  // An abstract name is compared over its whole given length, so the address ends at the last byte
  // of the name; sizeof addr would make the padding zeros part of it.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {Outcome::unguarded, -1, std::string("socket: ") + std::strerror(errno)};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (::listen(fd, 8) != 0) {
      std::string problem = std::string("listen: ") + std::strerror(errno);
      ::close(fd);
      return {Outcome::unguarded, -1, problem};
    }
    return {Outcome::primary, fd, {}};
  }
  // Saved at once, because the close below may overwrite errno.
  int bind_error = errno;
  if (bind_error != EADDRINUSE) {
    ::close(fd);
    return {Outcome::unguarded, -1, std::string("bind: ") + std::strerror(bind_error)};
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    std::string problem = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return {Outcome::unguarded, -1, problem};
  }
  bool ours = peer_is_this_user(fd);
  ::close(fd);
  if (!ours) return {Outcome::unguarded, -1, "the instance name is held by another user"};
  return {Outcome::already_running, -1, {}};
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : outcome_(other.outcome_), fd_(other.fd_), watch_id_(other.watch_id_), problem_(std::move(other.problem_)) {
  // The source object is left with nothing to release, so its destructor neither closes the
  // descriptor nor removes the watch that now belong here.
  other.fd_ = -1;
  other.watch_id_ = 0;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  // The watch goes before the descriptor, so the main loop does not poll a closed or reused
  // number. Both fields are reset, which makes a second call, such as the destructor's, do
  // nothing.
  if (watch_id_) g_source_remove(watch_id_);
  watch_id_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SingleInstance::watch() {
  if (fd_ < 0 || watch_id_) return;
  watch_id_ = g_unix_fd_add(fd_, G_IO_IN, on_notice, nullptr);
}

}  // namespace shell
