// The keychain on Linux: a Secret Service item with the attributes "service" and "account".
#include <libsecret/secret.h>

#include "platform/keychain.h"
#include "platform/session_bus.h"

namespace platform {

namespace {

const SecretSchema* generic_schema() {
  // Matches items by their attributes alone, whichever schema name stored them.
  static const SecretSchema schema = {
      "app.tolvane.desktop.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Without a session bus GIO would try to autolaunch one; there is no keychain to ask then.
bool session_bus_known() { return !platform::session_bus_address().empty(); }

class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> read_password(const std::string& service, const std::string& account) override {
    if (!session_bus_known()) return std::nullopt;
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(generic_schema(), nullptr, &error, "service", service.c_str(),
                                                  "account", account.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      if (password) secret_password_free(password);
      return std::nullopt;
    }
    if (!password) return std::nullopt;
    std::string out(password);
    secret_password_free(password);
    return out;
  }

  void delete_password(const std::string& service, const std::string& account) override {
    if (!session_bus_known()) return;
    GError* error = nullptr;
    secret_password_clear_sync(generic_schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) g_error_free(error);
  }
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service_keychain() { return std::make_unique<SecretServiceKeychain>(); }

}  // namespace platform
