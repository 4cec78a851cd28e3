/*
 * Decodes minisign keys and signatures and checks them with OpenSSL. Each text is base64 twice
 * over: the outer layer gives a small text file, whose key and signature lines are base64 again.
 * parse_public_key() yields the key id and raw key; verify_signature() matches the id, then checks
 * one signature over the data and a second over the first signature plus its comment. Both must
 * hold.
 */
#include "app/update/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace updater {

namespace {

// Decoded line layout: two algorithm bytes, eight key id bytes, then the key, 42 bytes in all. A
// signature line has the same head and 64 signature bytes, 74 in all.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::size_t kEd25519SignatureBytes = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The views point into text, which must outlive them. Empty lines in the middle are kept so that
// line positions hold, but a final newline adds no line: "a\nb\n" gives two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The length test matters for the comment signature, whose size the caller does not check. Ed25519
// does its own hashing, hence the null digest in the init call. OpenSSL may return 0 or a negative
// value on failure, so only 1 counts as valid.
bool ed25519_verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kEd25519SignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Gives the 64 raw digest bytes, not hex, because these bytes are themselves the signed message.
std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // EVP_DecodeBlock tolerates surrounding white space, so the alphabet is enforced here first. An
  // '=' anywhere but in the final padding is refused as well.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" yields 3 bytes, and dropping 1 leaves
  // "Ma".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  const std::string malformed = "the update public key is malformed";
  auto file = base64_decode(base64_text);
  if (!file) return fail(malformed);
  auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) return fail(malformed);
  auto key_line = base64_decode(lines[1]);
  // Keys carry only the "Ed" tag, even when the signature uses the prehashed "ED" form. Lines
  // after the second are ignored.
  if (!key_line || key_line->size() != kKeyLineBytes || key_line->substr(0, 2) != "Ed") return fail(malformed);
  PublicKey key;
  std::copy(key_line->begin() + 2, key_line->begin() + 10, key.key_id.begin());
  std::copy(key_line->begin() + 10, key_line->end(), key.key.begin());
  return key;
}

Result<> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_base64) {
  const std::string malformed = "the package signature is malformed";
  auto file = base64_decode(signature_base64);
  if (!file) return fail(malformed);
  // These views point into *file, so file has to stay alive until the last check.
  auto lines = lines_of(*file);
  if (lines.size() < 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return fail(malformed);
  auto signature_line = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!signature_line || signature_line->size() != kSignatureLineBytes || !global) return fail(malformed);
  std::string_view algorithm(signature_line->data(), 2);
  std::string_view key_id(signature_line->data() + 2, 8);
  std::string_view signature(signature_line->data() + 10, kEd25519SignatureBytes);
  // Gives a clearer reason than a failed check would. A matching id proves nothing by itself; the
  // Ed25519 checks below decide.
  if (key_id != std::string_view(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size()))
    return fail("the package was signed with another key");

  // Declared outside the branch because signed_bytes may view it until the verification is done.
  std::optional<std::string> digest;
  std::string_view signed_bytes = data;
  if (algorithm == "ED") {
    digest = blake2b512(data);
    if (!digest) return fail("the package digest could not be computed");
    signed_bytes = *digest;
  } else if (algorithm != "Ed") {
    return fail("the package signature uses an unknown algorithm");
  }
  if (!ed25519_verify(key, signed_bytes, signature)) return fail("the package signature does not verify");
  // The trusted comment is signed together with the signature, so it cannot be swapped.
  std::string comment_signed(signature);
  // The signed message is the 64 signature bytes followed by the comment without its prefix or
  // line ending.
  comment_signed.append(lines[2].substr(kTrustedPrefix.size()));
  if (!ed25519_verify(key, comment_signed, *global)) return fail("the signature's trusted comment does not verify");
  return {};
}

}  // namespace updater
