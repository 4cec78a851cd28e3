#pragma once
// The time that the program's bounded waits follow: the steady clock with real sleeps, or a
// test's own clock that moves only when the code under test sleeps.
#include <chrono>
#include <memory>

class TimeSource {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TimeSource() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration span) const = 0;
};

// The steady clock; one shared instance for the whole program.
std::shared_ptr<const TimeSource> steady_time();
