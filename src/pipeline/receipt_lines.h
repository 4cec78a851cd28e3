#pragma once
// A sandbox receipt as itemized lines whose pixie add up to what the cast spent.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "skerrow/receipt.h"

namespace runtime {

struct ReceiptLines {
  std::vector<nlohmann::json> lines;  // the compute line first, then one per effect or charge
  std::uint64_t pixie_spent = 0;      // what the caller adds to the run's total
};

ReceiptLines receipt_lines(const skerrow::Receipt& receipt);

}  // namespace runtime
