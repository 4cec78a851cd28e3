/*
 * Makes Ed25519 keys, signs data with them in minisign's text format, and packs a program into a
 * gzip-compressed tar. A key pair comes from generate or load, and the same pair feeds
 * public_key_text and sign, so both carry the same key id and a verifier can match them. Binary
 * values travel as std::string between the helpers and become text only through base64, applied
 * once to the inner lines and again to the finished text. Failures in key generation and signing
 * throw, whereas save and load report theirs through the return value.
 */
#include "update_signing.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace update_signing {

namespace {

// The explicit length keeps zero bytes, which are ordinary in keys and signatures.
std::string bytes_of(const std::uint8_t* data, std::size_t n) { return std::string(reinterpret_cast<const char*>(data), n); }

// No digest is named because Ed25519 does its own hashing and takes the message in one call. The
// length goes in as the buffer's capacity and comes back as the signature's size.
std::string ed25519_sign(const KeyPair& key, const std::string& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.secret.data(), key.secret.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("ed25519 signing failed");
  return bytes_of(signature, length);
}

std::string key_id_hex(const KeyPair& key) {
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  // minisign prints the id as a little-endian number.
  for (auto it = key.key_id.rbegin(); it != key.key_id.rend(); ++it) {
    // High half first, so 0xA3 gives "A3"; only the order of the bytes is reversed, not the digits
    // within one.
    hex += digits[*it >> 4];
    hex += digits[*it & 15];
  }
  return hex;
}

}  // namespace

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For 4 input bytes the
  // buffer is 4 * 2 + 1 = 9; the call returns 8, and the resize drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

KeyPair generate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  KeyPair key;
  std::size_t n = key.secret.size();
  if (!pkey || EVP_PKEY_get_raw_private_key(pkey.get(), key.secret.data(), &n) != 1) throw std::runtime_error("keygen failed");
  n = key.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &n) != 1) throw std::runtime_error("keygen failed");
  // The key id is random rather than derived from the key, so it must be stored with the pair to
  // survive a reload.
  if (RAND_bytes(key.key_id.data(), static_cast<int>(key.key_id.size())) != 1) throw std::runtime_error("no random bytes");
  return key;
}

std::string public_key_text(const KeyPair& key) {
  // The tag, id and key make 2 + 8 + 32 = 42 bytes, which encode to 56 characters without padding.
  std::string line = "Ed" + bytes_of(key.key_id.data(), 8) + bytes_of(key.public_key.data(), 32);
  return base64("untrusted comment: minisign public key " + key_id_hex(key) + "\n" + base64(line) + "\n");
}

bool save(const KeyPair& key, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes_of(key.secret.data(), 32) << bytes_of(key.public_key.data(), 32) << bytes_of(key.key_id.data(), 8);
  // Closing before the test lets a failed final write show in the stream's state.
  out.close();
  return out && ::chmod(file.c_str(), 0600) == 0;
}

std::optional<KeyPair> load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened reads as empty, so it gives the same empty result as one of the
  // wrong length. The 72 bytes are secret 32, public key 32 and id 8, in the order save writes
  // them.
  if (bytes.size() != 72) return std::nullopt;
  KeyPair key;
  std::copy(bytes.begin(), bytes.begin() + 32, key.secret.begin());
  std::copy(bytes.begin() + 32, bytes.begin() + 64, key.public_key.begin());
  std::copy(bytes.begin() + 64, bytes.end(), key.key_id.begin());
  return key;
}

std::string sign(const KeyPair& key, const std::string& data, bool prehashed, const std::string& trusted_comment) {
  std::string message = data;
  if (prehashed) {
    unsigned char digest[64];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
    message = bytes_of(digest, length);
  }
  std::string signature = ed25519_sign(key, message);
  // The tag tells the verifier whether to hash the data first. The id and 64-byte signature follow
  // it, 74 bytes in all.
  std::string line = std::string(prehashed ? "ED" : "Ed") + bytes_of(key.key_id.data(), 8) + signature;
  // The second signature covers the raw first signature followed by the comment, so neither can be
  // exchanged alone. The tag and key id are outside it.
  std::string global = ed25519_sign(key, signature + trusted_comment);
  return base64("untrusted comment: signature from the test key\n" + base64(line) + "\ntrusted comment: " + trusted_comment +
                "\n" + base64(global) + "\n");
}

std::string package(const std::string& program, const std::string& name) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  std::string out;
  // Appends each compressed block to out and reports it as fully consumed; a smaller count would
  // mean a partial write.
  auto on_write = [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  archive_write_open(writer.get(), &out, nullptr, on_write, nullptr);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  // The size goes into the tar header, which precedes the data, so it must be set before the
  // header is written.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(program.size()));
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0755);
  archive_write_header(writer.get(), entry.get());
  archive_write_data(writer.get(), program.data(), program.size());
  // Closing writes the archive's end and the last compressed bytes into out, so it has to come
  // before the return.
  archive_write_close(writer.get());
  return out;
}

}  // namespace update_signing
