// The fetch import's path over guest bytes: decode, find the authority, check admission and fill
// in secrets.
#include <array>

#include "roundtrip.h"
#include "skerrow/boundary.h"

// Input that does not decode, or whose URL yields no authority, ends the run early, as the later
// steps need both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skerrow;
  auto req = fuzz_roundtrip(data, size, wire::decode_fetch_request);
  if (!req) return 0;
  auto authority = boundary::authority_of(req->url);
  if (!authority) return 0;
  // The first value holds a space, an ampersand and a placeholder naming its own secret, so
  // substitution meets characters that need escaping and text that looks like another reference.
  static const std::array<Secret, 2> secrets = {Secret{"k", authority->host, "a b&{{secret.k}}"},
                                                Secret{"x", "other.example", "v"}};
  for (const auto& [name, value] : req->headers) {
    (void)boundary::entry_admits(name, authority->host, authority->port);
    (void)boundary::substitute_secrets(value, authority->host, secrets, boundary::identity);
  }
  (void)boundary::substitute_secrets(req->url, authority->host, secrets, boundary::percent_encode);
  return 0;
}
