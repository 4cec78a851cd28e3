#pragma once
// A non-negative span of time as whole seconds plus nanoseconds, wide enough for the saturating
// sums of host-call time (the largest value is u64 seconds and 999,999,999 nanoseconds).
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace skerrow {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1,000,000,000

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  static constexpr Duration max() { return {UINT64_MAX, kNanosPerSec - 1}; }
  // A clock difference; negative spans count as zero.
  static Duration from_chrono(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(d.count()));
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // Whole milliseconds, rounded down, capped at the largest u64.
  std::uint64_t whole_millis() const;
  // Whole microseconds, rounded down, capped at the largest u64.
  std::uint64_t whole_micros() const;
  // Sum that becomes `max()` instead of overflowing.
  Duration saturating_add(Duration other) const;
  // Difference that stops at zero.
  Duration saturating_sub(Duration other) const;

  constexpr auto operator<=>(const Duration&) const = default;
};

// The shortest-unit form used in error texts: 2s, 1.5s, 250ms, 1.005s, 12µs, 7ns.
std::string format_duration(Duration d);

}  // namespace skerrow
