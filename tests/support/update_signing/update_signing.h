#pragma once
// The tests' side of update signing: a key pair made with OpenSSL (its secret half stays with
// the tests and the test backend), minisign-format signatures, and packages as the program
// expects them (a gzip-compressed tar holding the file "tolvane").
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace update_signing {

struct KeyPair {
  std::array<std::uint8_t, 32> secret{};  // the Ed25519 seed
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> key_id{};
};

KeyPair generate();
// The public key as the program is configured with it: base64 of the two-line key file.
std::string public_key_text(const KeyPair& key);

// Stores and loads the secret half (and key id) in a file readable by its owner only.
bool save(const KeyPair& key, const std::filesystem::path& file);
std::optional<KeyPair> load(const std::filesystem::path& file);

// Base64 of the four-line signature file: "ED" signs the BLAKE2b-512 digest, "Ed" the bytes.
std::string sign(const KeyPair& key, const std::string& data, bool prehashed = true,
                 const std::string& trusted_comment = "timestamp:0\tfile:tolvane.tar.gz");

// A gzip-compressed tar holding `program` under `name`, mode 0755.
std::string package(const std::string& program, const std::string& name = "tolvane");

std::string base64(const std::string& bytes);

}  // namespace update_signing
