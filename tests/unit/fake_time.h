#pragma once
// A clock for tests that moves only when the code under test sleeps: a sleep advances it at
// once and runs whatever was scheduled up to the new time, so timed behaviour is exact and
// independent of how loaded the machine is.
// A wait on a condition variable does not move it: a test ends such a wait at its deadline by
// sleeping on this clock from another thread.
#include <functional>
#include <map>
#include <mutex>

#include "common/time_source.h"

class FakeTime final : public TimeSource {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_for(duration span) const override {
    std::unique_lock lock(mu_);
    now_ += span;
    while (!due_.empty() && due_.begin()->first <= now_) {
      auto task = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      task();
      lock.lock();
    }
  }
  // Runs `task` on the sleeping thread once the clock has passed `after` from now.
  void schedule(duration after, std::function<void()> task) const {
    std::lock_guard lock(mu_);
    due_.emplace(now_ + after, std::move(task));
  }

 private:
  mutable std::mutex mu_;
  mutable time_point now_{};
  mutable std::multimap<time_point, std::function<void()>> due_;
};
