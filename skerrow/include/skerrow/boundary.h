#pragma once
// Which host a guest's fetch is for, whether a grant entry admits it, and the secrets filled in.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "skerrow/grant.h"

namespace skerrow::boundary {

struct Authority {
  std::string host;                 // ASCII lower-cased
  std::optional<std::uint16_t> port;  // explicit, or the scheme's default for http and https
  bool operator==(const Authority&) const = default;
};

// The host and port of a URL, or nothing when it has no usable host.
std::optional<Authority> authority_of(std::string_view url);

// Whether one `allowed_hosts` entry ("host" or "host:port") admits the host and port.
bool entry_admits(std::string_view entry, std::string_view host, std::optional<std::uint16_t> port);

using Encoding = std::function<std::string(std::string_view value)>;

// Replaces "{{secret.<name>}}" with the encoded value of every secret bound to `host`, in grant
// order; placeholders of other secrets stay as written.
std::string substitute_secrets(std::string_view text, std::string_view host,
                               std::span<const Secret> secrets, const Encoding& encode);

// Letters, digits and "-._~" kept, every other byte as %XX (upper-case hex): for URLs.
std::string percent_encode(std::string_view value);
// Header values take secrets unchanged.
std::string identity(std::string_view value);

}  // namespace skerrow::boundary
