#pragma once
// The price list of on-device runs, in pixie.
#include <cstdint>

#include <nlohmann/json.hpp>

namespace skerrow {

struct PixieSchedule {
  std::uint64_t per_cast = 100;             // every cast, charged at its start
  std::uint64_t per_million_fuel = 1000;    // a started million fuel units
  std::uint64_t per_effect_ms = 10;         // each whole millisecond inside host calls
  std::uint64_t per_fetch = 1000;           // each fetch
  std::uint64_t per_egress_kib = 100;       // each started KiB of unpriced fetch traffic, output, logs
  std::uint64_t per_delegation = 10000;     // each delegation
  std::uint64_t per_llm_call = 1000;        // each model call
  std::uint64_t per_llm_input_kib = 25000;  // each started KiB of prompt and system text
  std::uint64_t per_llm_kib = 100000;       // each started KiB of unpriced model reply

  bool operator==(const PixieSchedule&) const = default;
};

// The nine prices as an object, keys in field order.
nlohmann::ordered_json to_json(const PixieSchedule& s);

}  // namespace skerrow
