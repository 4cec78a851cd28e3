#include "common/time_source.h"

#include <thread>

namespace {

class SteadyTime final : public TimeSource {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration span) const override { std::this_thread::sleep_for(span); }
};

}  // namespace

std::shared_ptr<const TimeSource> steady_time() {
  static const auto clock = std::make_shared<const SteadyTime>();
  return clock;
}
