/*
 * Copies the nine prices of a schedule, unchanged, into a JSON object whose key order matches the
 * schedule object written into receipts.
 */
#include "skerrow/pixie.h"

namespace skerrow {

nlohmann::ordered_json to_json(const PixieSchedule& s) {
  nlohmann::ordered_json j;
  j["per_cast"] = s.per_cast;
  j["per_million_fuel"] = s.per_million_fuel;
  j["per_effect_ms"] = s.per_effect_ms;
  j["per_fetch"] = s.per_fetch;
  j["per_egress_kib"] = s.per_egress_kib;
  j["per_delegation"] = s.per_delegation;
  j["per_llm_call"] = s.per_llm_call;
  j["per_llm_input_kib"] = s.per_llm_input_kib;
  j["per_llm_kib"] = s.per_llm_kib;
  return j;
}

}  // namespace skerrow
