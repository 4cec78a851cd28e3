#pragma once
// What a receipt can prove about the run it describes.
#include <string_view>

namespace skerrow {

enum class Evidence {
  Signed,         // signed by the attached signer
  Deterministic,  // the grant allowed no effect through which the world could change the run
  Attested,       // vouched for by the signer, only from its own evidence list
};

// "signed", "deterministic", "attested": the receipt's JSON names.
std::string_view evidence_json_name(Evidence e);
// "Signed", "Deterministic", "Attested": the names in error texts.
std::string_view evidence_display_name(Evidence e);

}  // namespace skerrow
