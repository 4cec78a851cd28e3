#pragma once
// The older keychain entry: a generic password found by service and account. On Linux it is
// the Secret Service (libsecret); tests supply an in-memory fake.
#include <memory>
#include <optional>
#include <string>

namespace platform {

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's password; nothing when the item cannot be opened or read.
  virtual std::optional<std::string> read_password(const std::string& service, const std::string& account) = 0;
  // Deletes the item; the outcome is of no interest to the caller.
  virtual void delete_password(const std::string& service, const std::string& account) = 0;
};

std::unique_ptr<Keychain> make_secret_service_keychain();

}  // namespace platform
