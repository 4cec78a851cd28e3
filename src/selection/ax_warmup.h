#pragma once
// Accessibility warm-up: every application the user brings to the front is prepared once for a
// later capture, so that a trigger finds its accessibility tree already built.
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "common/log.h"
#include "context/platform_services.h"

// Which frontmost applications are new. Forgets everything once it holds more than 256, so
// every application is prepared again after such a reset.
class WarmupSeen {
 public:
  explicit WarmupSeen(std::int32_t own_pid) : own_pid_(own_pid) {}
  // True when `frontmost` is an application other than ours, not seen before.
  bool admit(std::optional<std::int32_t> frontmost);

 private:
  std::int32_t own_pid_;
  std::unordered_set<std::int32_t> seen_;
};

namespace platform::imp {

// Starts the warm-up thread, on the desktop and clock of `os`, for the life of the process.
void spawn_ax_enabler(const Platform& os, const Logger& log);

}  // namespace platform::imp
