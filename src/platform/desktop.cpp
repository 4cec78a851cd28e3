#include "platform/desktop.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "platform/linux_desktop.h"

namespace platform {

namespace {
std::atomic<Desktop*> replacement{nullptr};
}  // namespace

Desktop& desktop() {
  if (auto* d = replacement.load()) return *d;
  static const std::unique_ptr<Desktop> linux_desktop = make_linux_desktop();
  return *linux_desktop;
}

ScopedDesktop::ScopedDesktop(Desktop& d) : previous_(replacement.exchange(&d)) {}
ScopedDesktop::~ScopedDesktop() { replacement.store(previous_); }

std::int32_t to_pixels(double points, double scale) {
  double value = std::round(points * scale);  // std::round rounds half away from zero
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace platform
