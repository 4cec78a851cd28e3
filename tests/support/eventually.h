#pragma once
// Waits for something another thread or process does: true as soon as `done` holds, false once
// `limit` has passed without it. Polls often enough that a test never waits long past the event,
// and the limit is only the bound a loaded machine must stay within.
#include <chrono>
#include <thread>

template <typename Predicate, typename Rep, typename Period>
bool eventually(Predicate&& done, std::chrono::duration<Rep, Period> limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
