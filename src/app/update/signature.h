#pragma once
// Detached package signatures in the minisign format, checked against the update-signing public
// key. Both texts arrive as base64 of the two-line key file and the four-line signature file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key, or why the configured text is not one.
std::variant<PublicKey, std::string> parse_public_key(std::string_view base64_text);

// Nothing when `signature_base64` is a valid signature of `data` by `key` (the plain "Ed" form
// over the data or the prehashed "ED" form over its BLAKE2b-512 digest, and the signature over
// the trusted comment); otherwise the reason.
std::optional<std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_base64);

// Strict standard base64 (padding required); nothing when malformed.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace updater
