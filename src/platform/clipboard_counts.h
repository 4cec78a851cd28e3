#pragma once
// The two things a clipboard owner sees happen, counted, with waits that the events themselves
// wake: the clipboard changing hands (from the owner watch) and an application being given the
// content (from the callback that serves it). Shared by the threads that count and those that wait.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/time_source.h"
#include "platform/clipboard_access.h"

namespace platform {

// What a handoff wait saw, from both counts before and after it.
Handoff handoff_seen(std::uint64_t owners_before, std::uint64_t owners_now, std::uint64_t taken_before,
                     std::uint64_t taken_now);

class ClipboardCounts {
 public:
  void owner_changed();
  void content_taken();
  std::uint64_t owners() const;
  std::uint64_t taken() const;
  // Until the owner count passes `owners`, at most `patience` on the steady clock; whether it did.
  bool wait_for_owner_change(std::uint64_t owners, std::chrono::milliseconds patience);
  // ClipboardAccess::wait_for_handoff over these counts.
  Handoff wait_for_handoff(std::uint64_t owners, std::uint64_t taken, const TimeSource& clock,
                           TimeSource::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t owners_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace platform
