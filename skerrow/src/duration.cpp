/*
 * Does arithmetic on durations that stops at the ends of the range instead of wrapping, and prints
 * them in the largest unit that fits. It relies on nanos staying below one second.
 */
#include "skerrow/duration.h"

#include "skerrow/arith.h"

namespace skerrow {

std::uint64_t Duration::whole_millis() const {
  return arith::sat_add(arith::sat_mul(secs, 1000), nanos / 1'000'000);
}

std::uint64_t Duration::whole_micros() const {
  return arith::sat_add(arith::sat_mul(secs, 1'000'000), nanos / 1000);
}

Duration Duration::saturating_add(Duration o) const {
  std::uint64_t carry = 0;
  std::uint32_t n = nanos + o.nanos;  // both below 10^9, so the sum fits
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    carry = 1;
  }
  // The first test proves that the sum in the second cannot wrap.
  if (secs > arith::kMax - o.secs || secs + o.secs > arith::kMax - carry) return max();
  return {secs + o.secs + carry, n};
}

Duration Duration::saturating_sub(Duration o) const {
  if (*this <= o) return {};
  if (nanos >= o.nanos) return {secs - o.secs, nanos - o.nanos};
  // Borrows a second: 5 s 100 ns less 2 s 300 ns is 2 s 999,999,800 ns.
  return {secs - o.secs - 1, nanos + kNanosPerSec - o.nanos};
}

namespace {

// "<whole>[.<fraction without trailing zeros>]<unit>", where the fraction has `digits` places.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          const char* unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string frac = std::to_string(fraction);
    // The padding keeps the place value: 50,000,000 ns after 1 s becomes 050000000 and prints as
    // 1.05s, not 1.5s.
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

// 1500 ns prints as 1.5 with the microsecond sign, and zero as 0ns.
std::string format_duration(Duration d) {
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1000) return with_fraction(d.nanos / 1000, d.nanos % 1000, 3, "\xC2\xB5s");
  return std::to_string(d.nanos) + "ns";
}

}  // namespace skerrow
