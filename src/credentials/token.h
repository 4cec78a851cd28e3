#pragma once
// The session token: sealed in session.enc across restarts and cached in the context's
// TokenCache, so every reader gets it without touching the disk after the first load. A token still held in the
// older keychain entry is moved into the sealed file once per installation.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "context/platform_services.h"
#include "context/token_cache.h"

namespace token {

// The token, or nothing when signed out. The first call reads the disk (and may move the
// keychain entry of `os`); later calls only copy the cached value.
std::optional<std::string> load(TokenCache& cache, const Platform& os);
// What a save left on disk for the next start when the new token could not be sealed.
enum class EarlierToken {
  none,     // no earlier token that a start would load: the next start is signed out
  removed,  // the earlier account's sealed token was removed, so no start signs in with it
  stays,    // the earlier account's sealed token could not be removed, and the next start loads it
};
struct SaveOutcome {
  Result<> sealed;  // why the new token was not sealed
  EarlierToken earlier = EarlierToken::none;
  std::string earlier_removal_error;  // for EarlierToken::stays

  // Whether the new token was sealed.
  explicit operator bool() const { return sealed.ok(); }
};

// Stores a new token (after sign-in): cached in any case, and sealed on disk when possible. When
// it cannot be sealed (it will not outlive this process), the earlier sealed token is removed, so
// that the next start is not signed in as whoever signed in before; the outcome says whether
// that worked.
SaveOutcome save(TokenCache& cache, const std::string& token);
// Forgets the token (sign-out): session.enc is removed and the cache holds no token. Answers
// why the file could not be removed; the cache is cleared either way, so this process is signed
// out, while the next start reads what stayed (session_would_load tells whether that signs it in).
Result<> clear(TokenCache& cache);
// Whether session.enc holds a token that the next start would load. Reads only: a file that does
// not open is left for that start to deal with.
bool session_would_load();
// Body of the start-up thread that warms the cache.
void prefetch(TokenCache& cache, const Platform& os);

// The disk side, used by the functions above.
std::optional<std::string> load_session(platform::Keychain* keychain);
Result<> save_session(const std::filesystem::path& support_dir, const std::string& token);
Result<> clear_session();

}  // namespace token
