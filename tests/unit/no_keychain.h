#pragma once
// For tests that reach token::load: no older keychain entry and a fresh token cache, so the
// token comes from session.enc under the test's HOME alone and never from the desktop's keychain.
#include <memory>

#include "platform/keychain.h"
#include "credentials/token.h"

struct NoKeychain : platform::Keychain {
  std::optional<std::string> read_password(const std::string&, const std::string&) override { return std::nullopt; }
  void delete_password(const std::string&, const std::string&) override {}
};

struct NoKeychainScope {
  NoKeychainScope() {
    token::use_keychain(std::make_shared<NoKeychain>());
    token::reset_cache_for_tests();
  }
  ~NoKeychainScope() {
    token::reset_cache_for_tests();
    token::use_keychain(nullptr);
  }
};
