/*
 * Maps an Evidence value to constant text, in lowercase or capitalised for display.
 */
#include "skerrow/evidence.h"

namespace skerrow {

std::string_view evidence_json_name(Evidence e) {
  switch (e) {
    case Evidence::Signed: return "signed";
    case Evidence::Deterministic: return "deterministic";
    case Evidence::Attested: return "attested";
  }
  // Reached only by a value outside the cases above, which then reads as signed.
  return "signed";
}

std::string_view evidence_display_name(Evidence e) {
  switch (e) {
    case Evidence::Signed: return "Signed";
    case Evidence::Deterministic: return "Deterministic";
    case Evidence::Attested: return "Attested";
  }
  // Same fallback as in evidence_json_name, so both spellings agree.
  return "Signed";
}

}  // namespace skerrow
