#include "platform/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "common/detached_thread.h"

extern char** environ;

namespace platform {

Result<> open_url(const std::string& url) {
  // "--" would be taken by xdg-open as the URL; a URL that starts with "-" is not one anyway.
  if (url.empty() || url[0] == '-') return fail("not a URL");
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return fail(std::string(std::strerror(rc)));
  // Reap the child in the background so it does not linger as a zombie; the URL is open either way.
  (void)try_spawn_detached([pid] { ::waitpid(pid, nullptr, 0); });
  return {};
}

}  // namespace platform
