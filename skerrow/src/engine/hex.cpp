#include "skerrow/engine/hex.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace engine {

void append_hex(std::string& out, std::uint8_t byte, HexCase letters) {
  static constexpr char kDigits[2][17] = {"0123456789abcdef", "0123456789ABCDEF"};
  const char* digits = kDigits[letters == HexCase::Upper ? 1 : 0];
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

std::string hex_lower(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) append_hex(out, bytes[i]);
  return out;
}

std::string sha256_hex(const void* data, std::size_t size) {
  // The one-shot SHA256() looks the digest up on every call under a lock all threads share, and
  // every cast digests its output: fetch it once, and give each thread its own context.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  if (!sha256 || !ctx || !EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) || !EVP_DigestUpdate(ctx.get(), data, size) ||
      !EVP_DigestFinal_ex(ctx.get(), digest, &length) || length != SHA256_DIGEST_LENGTH)
    SHA256(static_cast<const unsigned char*>(data), size, digest);
  return hex_lower(digest, sizeof digest);
}

}  // namespace engine
