#pragma once
// Detached package signatures in the minisign format, checked against the update-signing public
// key. Both texts arrive as base64 of the two-line key file and the four-line signature file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key, or why the configured text is not one.
Result<PublicKey> parse_public_key(std::string_view base64_text);

// Succeeds when `signature_base64` is a valid signature of `data` by `key` (the plain "Ed" form
// over the data or the prehashed "ED" form over its BLAKE2b-512 digest, and the signature over
// the trusted comment); otherwise the reason.
Result<> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_base64);

// Strict standard base64 (padding required); nothing when malformed.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace updater
