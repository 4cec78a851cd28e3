#include "credentials/token.h"

#include <mutex>

#include "build_config.h"
#include "platform/keychain.h"
#include "credentials/sealed.h"
#include "common/utf8.h"
#include "common/whole_file.h"

namespace token {

namespace {

constexpr const char* kSessionFile = "session.enc";
constexpr const char* kSessionSalt = "session.salt";
constexpr const char* kMigrationMarker = ".kc-migration-done";
constexpr const char* kKeychainAccount = "session";

// What a start signs in with: a sealed text that is a token at all.
bool usable_token(const std::string& plain) { return !plain.empty() && utf8_valid(plain); }

std::optional<std::string> cached_value(const TokenCache& cache) {
  if (cache.state == TokenCache::State::present) return cache.token;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> load(TokenCache& cache, const Platform& os) {
  {
    std::lock_guard lock(cache.mu);
    if (cache.state != TokenCache::State::not_loaded) return cached_value(cache);
  }
  auto loaded = load_session(os.keychain.get());
  std::lock_guard lock(cache.mu);
  // A save or clear that landed while the disk was read is newer than what was read: keep it, so
  // a sign-in or sign-out is never undone by a slow first load.
  if (cache.state != TokenCache::State::not_loaded) return cached_value(cache);
  cache.state = loaded ? TokenCache::State::present : TokenCache::State::none;
  cache.token = loaded.value_or(std::string());
  return loaded;
}

std::optional<std::string> load_session(platform::Keychain* keychain) {
  auto dir = app_support_dir();
  if (!dir) return std::nullopt;

  auto read = read_sealed(*dir, kSessionFile, kSessionSalt);
  if (read.status == SealedStatus::plaintext && usable_token(read.plaintext)) {
    return std::move(read.plaintext);
  }

  std::error_code ec;
  if (std::filesystem::exists(*dir / kMigrationMarker, ec)) return std::nullopt;
  // The marker goes down before the keychain is asked, so no later start asks it again,
  // whatever happens below.
  std::filesystem::create_directories(*dir, ec);
  (void)write_atomic(*dir / kMigrationMarker, "1");

  if (!keychain) return std::nullopt;
  auto password = keychain->read_password(build::bundle_id, kKeychainAccount);
  if (!password || password->empty()) return std::nullopt;
  // The entry is deleted only once its token is safely sealed.
  if (!save_session(*dir, *password)) return std::nullopt;
  keychain->delete_password(build::bundle_id, kKeychainAccount);
  return password;
}

Result<> save_session(const std::filesystem::path& support_dir, const std::string& token) {
  return write_sealed(support_dir, kSessionFile, kSessionSalt, token);
}

SaveOutcome save(TokenCache& cache, const std::string& token) {
  SaveOutcome out;
  out.sealed = fail(std::string(kNoSupportDirReason));
  if (auto dir = app_support_dir()) {
    out.sealed = save_session(*dir, token);
    // The earlier token would sign the next start in as the account that was signed in before
    // this sign-in: the user chose another one.
    if (!out.sealed && session_would_load()) {
      if (auto removed = clear_session()) {
        out.earlier = EarlierToken::removed;
      } else {
        out.earlier = EarlierToken::stays;
        out.earlier_removal_error = removed.error();
      }
    }
  }
  std::lock_guard lock(cache.mu);
  cache.state = TokenCache::State::present;
  cache.token = token;
  return out;
}

bool session_would_load() {
  auto dir = app_support_dir();
  if (!dir) return false;
  auto blob = read_whole_file(*dir / kSessionFile);
  if (!blob) return false;
  auto salt = read_whole_file(*dir / kSessionSalt);
  if (!salt) return false;
  auto plain = unseal(machine_id(), *salt, *blob);
  return plain && usable_token(*plain);
}

Result<> clear_session() {
  auto dir = app_support_dir();
  if (!dir) return {};
  std::error_code ec;
  std::filesystem::remove(*dir / kSessionFile, ec);  // no file is not an error
  if (ec) return fail(std::string(kSessionFile) + ": " + ec.message());
  return {};
}

Result<> clear(TokenCache& cache) {
  Result<> removed = clear_session();
  std::lock_guard lock(cache.mu);
  cache.state = TokenCache::State::none;
  cache.token.clear();
  return removed;
}

void prefetch(TokenCache& cache, const Platform& os) { (void)load(cache, os); }

}  // namespace token
