/*
 * Bounded waits on a condition variable: the base class alternates short real waits with reads of
 * its own clock, while the steady clock's override passes the deadline straight through.
 */
#include "common/time_source.h"

#include <algorithm>
#include <thread>

namespace {

// How soon a wait on a clock of its own notices that the clock passed its deadline.
constexpr std::chrono::milliseconds kClockSlice{10};

class SteadyTime final : public TimeSource {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration span) const override { std::this_thread::sleep_for(span); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                  const std::function<bool()>& ready) const override {
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

bool TimeSource::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                            const std::function<bool()>& ready) const {
  while (!ready()) {
    const auto left = deadline - now();
    if (left <= duration::zero()) return false;
    // Capped by the time left, so 3 ms before the deadline waits 3 ms, not 10. The result is
    // dropped because the loop checks the condition and the clock again.
    cv.wait_for(lock, std::min<duration>(left, kClockSlice));
  }
  return true;
}

std::shared_ptr<const TimeSource> steady_time() {
  static const auto clock = std::make_shared<const SteadyTime>();
  return clock;
}
