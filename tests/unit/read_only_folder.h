#pragma once
// Runs a piece of a test in a child process for which one folder is read-only, as it is for a
// user whose data folder lost its write permission: nothing can be created, replaced or removed in
// it, while its files still read. Root ignores permissions, so when the tests run as root the
// child becomes an unprivileged user (uid and gid 65534) that is handed `home` first.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

// What `body` returned in the child, or a text starting with "child:" when the child could not run
// it. The child leaves through _exit, so nothing of the test's own process runs twice.
inline std::string in_read_only_folder(const std::filesystem::path& home, const std::filesystem::path& folder,
                                       const std::function<std::string()>& body) {
  constexpr uid_t kUnprivileged = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    ::lchown(home.c_str(), kUnprivileged, kUnprivileged);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
      ::lchown(entry.path().c_str(), kUnprivileged, kUnprivileged);
  }
  ::chmod(folder.c_str(), 0500);
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "child: no pipe";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::chmod(folder.c_str(), 0700);
    return "child: no fork";
  }
  if (pid == 0) {
    ::close(pipe_ends[0]);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0))
      ::_exit(2);
    std::string out = body();
    for (std::size_t at = 0; at < out.size();) {
      ssize_t n = ::write(pipe_ends[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(folder.c_str(), 0700);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: ended with status " + std::to_string(status);
  return out;
}
