#pragma once
// One running program per user and display: the first start binds an abstract-namespace UNIX
// socket named after the user id and the display; a later start finds it taken, connects to say
// so and ends. Abstract names are visible to every user, so both sides check the peer's uid.
#include <optional>
#include <string>

namespace shell {

class SingleInstance {
 public:
  enum class Outcome {
    primary,          // this process holds the name
    already_running,  // another process of this user holds it: end at once
    unguarded,        // held by another user, or the socket failed: run without the guard
  };

  // Tries to take the name; problem() explains an unguarded outcome.
  static SingleInstance acquire(const std::string& name);
  // The name for this user and display.
  static std::string default_name();

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  Outcome outcome() const { return outcome_; }
  const std::string& problem() const { return problem_; }

  // Accepts the notices of later starts on the GLib main loop and drops them: the running
  // program shows no change. Only for the primary.
  void watch();

  // Gives the name up (main thread), so that a program started now becomes the running one.
  void release();

 private:
  SingleInstance(Outcome outcome, int fd, std::string problem) : outcome_(outcome), fd_(fd), problem_(std::move(problem)) {}

  Outcome outcome_;
  int fd_ = -1;
  unsigned watch_id_ = 0;
  std::string problem_;
};

}  // namespace shell
