#include "platform/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/detached_thread.h"

extern char** environ;

namespace platform {

namespace {

// The opener's wait status, handed from the thread that reaps it to the caller that may have
// stopped waiting for it.
struct Verdict {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
};

Result<> judge(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return fail("the browser could not be opened: xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status))
    return fail("the browser could not be opened: xdg-open was ended by signal " + std::to_string(WTERMSIG(status)));
  return fail("the browser could not be opened: xdg-open ended abnormally");
}

}  // namespace

Result<> open_url(const std::string& url, std::chrono::milliseconds wait) {
  // "--" would be taken by xdg-open as the URL; a URL that starts with "-" is not one anyway.
  if (url.empty() || url[0] == '-') return fail("not a URL");
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc == ENOENT) return fail("the browser could not be opened: xdg-open was not found");
  if (rc != 0) return fail("the browser could not be opened: xdg-open could not be started (" + std::string(std::strerror(rc)) + ")");
  // The reaper outlives a wait that ends first, so an opener that keeps running is still reaped
  // and never lingers as a zombie.
  auto verdict = std::make_shared<Verdict>();
  bool reaping = try_spawn_detached([pid, verdict] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(verdict->mu);
    verdict->status = status;
    verdict->cv.notify_all();
  });
  if (!reaping) {
    // Without a thread of its own the opener is watched from here, for the same time.
    const auto until = std::chrono::steady_clock::now() + wait;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return judge(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
  std::unique_lock lock(verdict->mu);
  if (!verdict->cv.wait_for(lock, wait, [&] { return verdict->status.has_value(); })) return {};
  return judge(*verdict->status);
}

}  // namespace platform
