/*
 * Seals small credential files with ChaCha20-Poly1305 under a key derived from the machine
 * identifier and a salt kept in a second file, and opens them again. Writing goes from
 * write_sealed through the salt file and a fresh nonce to seal, then to an atomic replace. Reading
 * goes from read_sealed through both files to unseal, and a blob that does not open is removed or
 * moved aside. A failed key derivation or encryption throws std::logic_error, while file errors
 * come back as values. The shared state is the drop log, guarded by one mutex.
 */
#include "credentials/sealed.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "build_config.h"
#include "common/ascii.h"
#include "common/paths.h"
#include "common/stored_file.h"
#include "common/utf8.h"
#include "common/whole_file.h"

namespace token {

namespace {

constexpr std::size_t kTagSize = 16;
// 4 bytes of magic and 12 of nonce make 16, so with the tag the smallest valid blob, an empty
// plaintext, is 32 bytes.
constexpr std::size_t kHeaderSize = kSealedMagic.size() + std::tuple_size_v<Nonce>;
constexpr std::size_t kSaltSize = 32;

// The derived key, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, 32> bytes{};
  // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not. The
  // destructor also runs when sealing throws.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// HKDF-SHA256 in memory cannot fail short of a broken library; treat that as an invariant.
void derive_key(const MachineId& machine, std::string_view salt, Key& key) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (!kdf) throw std::logic_error("HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released before the
  // context is used.
  EVP_KDF_free(kdf);
  if (!ctx) throw std::logic_error("HKDF unavailable");

  // The OSSL_PARAM constructors take non-const pointers, hence this array and the casts below.
  // They store the pointers without copying, so all these buffers must outlive EVP_KDF_derive.
  char digest[] = "SHA256";
  auto* ikm = const_cast<std::uint8_t*>(machine.data());
  auto* info = const_cast<char*>(kSealedInfo.data());
  auto* salt_bytes = const_cast<char*>(salt.data());
  // Room for digest, key, salt, info and the end marker. Without a salt the marker lands at index
  // 3 instead of 4, which is why the entries are counted with n.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, machine.size());
  // An empty salt is the same as no salt (HMAC pads both to zeros); OpenSSL wants it left out.
  if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_bytes, salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, kSealedInfo.size());
  params[n] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, key.bytes.data(), key.bytes.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::logic_error("HKDF failed");
}

const unsigned char* uchars(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Why a sealed file did not open, from its shape alone: the content is never described.
std::string why_unopened(std::string_view blob) {
  // Size is tested first, so a short file is reported as short whatever its first bytes are.
  if (blob.size() < kHeaderSize + kTagSize) return "shorter than a sealed file";
  if (blob.substr(0, kSealedMagic.size()) != kSealedMagic) return "not a sealed file";
  return "does not open with this machine's key and its salt";
}

std::mutex drop_log_mu;
// Built on first use, so logging works before report_drops_to is called. Callers must hold
// drop_log_mu while they use the reference.
Logger& drop_log() {
  static Logger log;
  return log;
}

void log_drop(const std::string& line) {
  std::lock_guard lock(drop_log_mu);
  drop_log().log_line(line);
}

bool random_bytes(unsigned char* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

}  // namespace

// The caller must never pass the same nonce twice for one machine and salt: they give the same
// key, and a repeated nonce would repeat the key stream.
std::string seal(const MachineId& machine, std::string_view salt, const Nonce& nonce, std::string_view plaintext) {
  Key key;
  derive_key(machine, salt, key);

  // The ciphertext is as long as the plaintext, so the final size is known up front: 10 bytes of
  // plaintext give 16 + 10 + 16 = 42, with the tag at offset 26.
  std::string out(kHeaderSize + plaintext.size() + kTagSize, '\0');
  std::memcpy(out.data(), kSealedMagic.data(), kSealedMagic.size());
  std::memcpy(out.data() + kSealedMagic.size(), nonce.data(), nonce.size());
  auto* body = reinterpret_cast<unsigned char*>(out.data() + kHeaderSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: key and nonce, then the magic as associated data (marked by the null
  // output), then the plaintext, and the tag only after the final call has computed it.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, uchars(kSealedMagic), static_cast<int>(kSealedMagic.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, uchars(plaintext), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, body + plaintext.size()) == 1;
  if (!ok) throw std::logic_error("ChaCha20-Poly1305 sealing failed");
  return out;
}

std::optional<std::string> unseal(const MachineId& machine, std::string_view salt, std::string_view blob) {
  if (blob.size() < kSealedMagic.size()) return std::nullopt;
  if (blob.substr(0, kSealedMagic.size()) != kSealedMagic) return std::nullopt;
  // Keeps the subtraction of kTagSize below from wrapping round. These checks also come before the
  // key derivation, so a foreign file costs little.
  if (blob.size() < kHeaderSize + kTagSize) return std::nullopt;

  Key key;
  derive_key(machine, salt, key);
  // Points into blob rather than at a copy. For a 42-byte blob, sealed is the last 26 bytes,
  // cipher the first 10 of those and tag the remaining 16.
  auto nonce = uchars(blob.substr(kSealedMagic.size(), std::tuple_size_v<Nonce>));
  auto sealed = blob.substr(kHeaderSize);
  auto cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(cipher.size()));

  std::string plain(cipher.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update call writes plaintext before anything is verified; only the final call compares the
  // tag, which therefore has to be set before it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, uchars(kSealedMagic), static_cast<int>(kSealedMagic.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, uchars(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    // Unverified output must not reach the caller or linger in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

std::optional<MachineId> parse_machine_id(std::string_view text) {
  text = trim_ascii(text);
  // Exactly 32 digits are accepted, so a UUID written with dashes (36 characters) is refused.
  if (text.size() != 32) return std::nullopt;
  MachineId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "1f" gives 1 << 4 | 15 = 31.
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

// A file that is there but does not parse also leads to the fallback. The identifier feeds the
// key, so files sealed under one value do not open once another is returned.
MachineId machine_id() {
  if (auto text = read_whole_file("/etc/machine-id")) {
    if (auto id = parse_machine_id(*text)) return *id;
  }
  // The copy below takes exactly 16 characters, without the terminating null; a fallback of
  // another length stops the build.
  static_assert(std::char_traits<char>::length(build::fallback_machine_id) == std::tuple_size_v<MachineId>);
  MachineId id{};
  std::memcpy(id.data(), build::fallback_machine_id, id.size());
  return id;
}

std::optional<std::filesystem::path> app_support_dir() { return support_dir(); }

std::string temp_prefix_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // session.enc gives ".tmp-session.enc-"; an empty or non-UTF-8 name gives ".tmp-t-".
  if (name.empty() || !utf8_valid(name)) name = "t";
  return ".tmp-" + name + "-";
}

std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (auto ec = create_private_directories(path.parent_path())) return ec;
  return write_file_atomic(path, bytes, temp_prefix_for(path), 0600);
}

void report_drops_to(Logger log) {
  std::lock_guard lock(drop_log_mu);
  drop_log() = std::move(log);
}

SealedRead read_sealed(const std::filesystem::path& folder, const std::string& sealed_name,
                       const std::string& salt_name, Unopened unopened) {
  // Two levels of result: the outer one fails when the file cannot be read, the inner one is empty
  // when there is no file.
  auto blob = read_file_if_present(folder / sealed_name);
  if (!blob) return {SealedStatus::unreadable, {}, std::move(blob).error()};
  if (!*blob) return {};
  auto salt = read_file_if_present(folder / salt_name);
  if (!salt) return {SealedStatus::unreadable, {}, std::move(salt).error()};
  if (!*salt && unopened == Unopened::remove) return {};
  if (*salt) {
    if (auto plain = unseal(machine_id(), **salt, **blob)) return {SealedStatus::plaintext, std::move(*plain), {}};
  }
  const std::string why = *salt ? why_unopened(**blob) : "its salt " + salt_name + " is missing";

  if (unopened == Unopened::keep_aside) return keep_sealed_aside(folder, sealed_name, salt_name, why, salt->has_value());
  // The error_code overload keeps a failed removal from throwing. The status is dropped either
  // way, and only the log line tells the two apart.
  std::error_code removal;
  std::filesystem::remove(folder / sealed_name, removal);
  log_drop(removal ? "sealed file: " + sealed_name + " " + why + "; removing it failed: " + removal.message()
                   : "sealed file: removed " + sealed_name + " (" + why + ")");
  return {SealedStatus::dropped, {}, {}};
}

SealedRead keep_sealed_aside(const std::filesystem::path& folder, const std::string& sealed_name,
                             const std::string& salt_name, const std::string& why, bool with_salt) {
  std::error_code ec;
  // The sealed file moves first: if that fails, the salt has not been touched and the pair stays
  // together.
  auto kept = move_aside(folder / sealed_name, ec);
  if (!kept) {
    // Left where it is, and nothing may be written over it.
    log_drop("sealed file: " + sealed_name + " " + why + "; moving it aside failed: " + ec.message());
    return {SealedStatus::unreadable, {}, sealed_name + ": " + why + ", and it could not be moved aside (" + ec.message() + ")"};
  }
  std::string line = "sealed file: kept " + sealed_name + " as " + kept->filename().string() + " (" + why + ")";
  if (with_salt) {
    // A failure here changes only the log line, since the sealed file is already aside.
    auto salt_kept = move_aside(folder / salt_name, ec);
    line += salt_kept ? "; its salt as " + salt_kept->filename().string()
                      : "; its salt stays as " + salt_name + " (moving it aside failed: " + ec.message() + ")";
  }
  log_drop(line);
  return {SealedStatus::dropped, {}, {}};
}

Result<> write_sealed(const std::filesystem::path& folder, const std::string& sealed_name,
                      const std::string& salt_name, std::string_view plaintext) {
  auto salt = read_whole_file(folder / salt_name);
  // A salt of the right size is reused. A new one means a new key, so anything sealed under the
  // old salt no longer opens with the one in the folder.
  if (!salt || salt->size() != kSaltSize) {
    std::string fresh(kSaltSize, '\0');
    if (!random_bytes(reinterpret_cast<unsigned char*>(fresh.data()), fresh.size()))
      return fail("no random bytes for " + salt_name);
    // The salt is on disk before the file that needs it; if this write fails, nothing is sealed
    // under a salt that was never stored.
    if (auto err = write_atomic(folder / salt_name, fresh)) return fail(salt_name + ": " + err.message());
    salt = std::move(fresh);
  }
  // The key stays the same as long as the salt does, so each write needs its own nonce.
  Nonce nonce{};
  if (!random_bytes(nonce.data(), nonce.size())) return fail("no random bytes for " + sealed_name);
  auto sealed = seal(machine_id(), *salt, nonce, plaintext);
  if (auto err = write_atomic(folder / sealed_name, sealed)) return fail(sealed_name + ": " + err.message());
  return {};
}

}  // namespace token
