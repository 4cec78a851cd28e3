#pragma once
// Starts the program under measure with its standard error on a pipe, which is how the benches
// hear from its pages ("e2e: …" lines).
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench {

struct Spawned {
  pid_t pid = -1;     // -1 when it could not start
  int stderr_fd = -1;  // the read end; the caller closes it
};

inline Spawned spawn_with_stderr(const std::string& program, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  Spawned s;
  if (posix_spawn(&s.pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  s.stderr_fd = fds[0];
  return s;
}

}  // namespace bench
