/*
 * Keeps two running counts under one mutex and wakes waiters through one condition variable when
 * either moves. Waiters pass in counts they read earlier, so an event that lands between that read
 * and the wait ends the wait at once instead of being missed.
 */
#include "platform/clipboard_counts.h"

namespace platform {

// With owners 3 then 4 and taken 7 then 8, the answer is Replaced although the content was also
// taken.
Handoff handoff_seen(std::uint64_t owners_before, std::uint64_t owners_now, std::uint64_t taken_before,
                     std::uint64_t taken_now) {
  // A new owner wins over a take: what is on the clipboard now is not ours to overwrite.
  if (owners_now != owners_before) return Handoff::Replaced;
  if (taken_now != taken_before) return Handoff::Taken;
  return Handoff::NotTaken;
}

void ClipboardCounts::owner_changed() {
  {
    std::lock_guard lock(mu_);
    ++owners_;
  }
  changed_.notify_all();
}

void ClipboardCounts::content_taken() {
  {
    std::lock_guard lock(mu_);
    ++taken_;
  }
  changed_.notify_all();
}

std::uint64_t ClipboardCounts::owners() const {
  std::lock_guard lock(mu_);
  return owners_;
}

std::uint64_t ClipboardCounts::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

bool ClipboardCounts::wait_for_owner_change(std::uint64_t owners, std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  // False means the count still equalled `owners` when the patience ran out.
  return changed_.wait_for(lock, patience, [&] { return owners_ != owners; });
}

Handoff ClipboardCounts::wait_for_handoff(std::uint64_t owners, std::uint64_t taken, const TimeSource& clock,
                                          TimeSource::time_point deadline) {
  std::unique_lock lock(mu_);
  clock.wait_until(changed_, lock, deadline, [&] { return owners_ != owners || taken_ != taken; });
  return handoff_seen(owners, owners_, taken, taken_);
}

}  // namespace platform
