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
// Stores a new token (after sign-in): cached in any case, and sealed on disk when possible; fails
// with the reason when it was not sealed, so the token will not outlive this process.
Result<> save(TokenCache& cache, const std::string& token);
// Forgets the token (sign-out): session.enc is removed and the cache holds no token. Answers
// why the file could not be removed; the cache is cleared either way, so this process is signed
// out, but the next start would read the token again.
Result<> clear(TokenCache& cache);
// Body of the start-up thread that warms the cache.
void prefetch(TokenCache& cache, const Platform& os);

// The disk side, used by the functions above.
std::optional<std::string> load_session(platform::Keychain* keychain);
Result<> save_session(const std::filesystem::path& support_dir, const std::string& token);
Result<> clear_session();

}  // namespace token
