#pragma once
// u64 arithmetic of fuel and pixie: products go through 128 bits, every result stops at the
// largest u64 instead of wrapping, prices round up (a started unit is paid) and fuel rounds down
// (a guest never gets fuel it cannot pay for).
#include <cstdint>
#include <limits>

namespace skerrow::arith {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t cap(unsigned __int128 v) {
  return v > kMax ? kMax : static_cast<std::uint64_t>(v);
}

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// Subtraction that stops at 0.
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return cap(static_cast<unsigned __int128>(a) * b);
}

// a × b ÷ d rounded down; d must not be 0.
constexpr std::uint64_t mul_div_floor(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
  return cap(static_cast<unsigned __int128>(a) * b / d);
}

// a × b ÷ d rounded up; d must not be 0.
constexpr std::uint64_t mul_div_ceil(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return cap(p / d + (p % d != 0 ? 1 : 0));
}

// Price of `fuel` units at `per_million` pixie per million, a partial million paid in full share.
constexpr std::uint64_t fuel_price(std::uint64_t per_million, std::uint64_t fuel) {
  return mul_div_ceil(per_million, fuel, 1'000'000);
}

// Fuel that `pixie` can pay for at `per_million` pixie per million; unlimited when fuel is free.
constexpr std::uint64_t affordable_fuel(std::uint64_t per_million, std::uint64_t pixie) {
  return per_million == 0 ? kMax : mul_div_floor(pixie, 1'000'000, per_million);
}

// rate × the number of started KiB in `bytes` (0 bytes cost nothing).
constexpr std::uint64_t kib_price(std::uint64_t rate, std::uint64_t bytes) {
  return sat_mul(rate, bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0));
}

}  // namespace skerrow::arith
