#pragma once
// For tests that reach token::load: a fresh token cache. Their context holds no keychain, so the
// token comes from session.enc under the test's HOME alone and never from the desktop's keychain.
#include "credentials/token.h"

struct NoKeychainScope {
  NoKeychainScope() { token::reset_cache_for_tests(); }
  ~NoKeychainScope() { token::reset_cache_for_tests(); }
};
