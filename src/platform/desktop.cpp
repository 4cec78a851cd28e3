/*
 * Hands out the scoped replacement desktop if one is set, otherwise a Linux one built on first
 * use.
 */
#include "platform/desktop.h"

#include <atomic>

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
// Nested scopes must end in reverse order.
ScopedDesktop::~ScopedDesktop() { replacement.store(previous_); }

}  // namespace platform
