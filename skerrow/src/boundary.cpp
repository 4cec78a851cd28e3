/*
 * Splits a URL into host and port, matches them against grant entries, and fills secret
 * placeholders in text bound for a given host. Host comparisons ignore ASCII case throughout.
 * Nothing here keeps state, and the caller picks the encoding applied to a secret's value, for
 * which two are defined at the end.
 */
#include "skerrow/boundary.h"

#include "skerrow/engine/hex.h"

namespace skerrow::boundary {

std::optional<Authority> authority_of(std::string_view url) {
  std::string_view scheme;
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  // Cutting here before the search for '@' keeps an '@' or ':' in the path or query from shifting
  // the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information never takes part in host matching.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::uint16_t> port;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // An empty or invalid port gives no port at all, not the scheme's default.
    port = parse_port_text(authority.substr(colon + 1));
  } else if (ascii_iequal(scheme, "https")) {
    port = 443;
  } else if (ascii_iequal(scheme, "http")) {
    port = 80;
  }
  if (host.empty()) return std::nullopt;
  return Authority{ascii_lower(host), port};
}

bool entry_admits(std::string_view entry, std::string_view host,
                  std::optional<std::uint16_t> port) {
  const auto colon = entry.rfind(':');
  // An entry without a port admits the host on every port, even when the URL's port is absent or
  // invalid.
  if (colon == std::string_view::npos) return ascii_iequal(entry, host);
  if (!ascii_iequal(entry.substr(0, colon), host)) return false;
  const auto entry_port = parse_port_text(entry.substr(colon + 1));
  // Both ports must have parsed: two absent ports do not count as a match.
  return entry_port && port && *entry_port == *port;
}

std::string substitute_secrets(std::string_view text, std::string_view host,
                               std::span<const Secret> secrets, const Encoding& encode) {
  static constexpr std::string_view kMarker = "{{secret.";
  std::string out(text);
  if (text.find(kMarker) == std::string_view::npos) return out;
  for (const auto& secret : secrets) {
    // A secret bound to another host is skipped, so its placeholder stays in the text as written.
    if (!ascii_iequal(secret.host, host)) continue;
    const std::string placeholder = std::string(kMarker) + secret.name + "}}";
    if (out.find(placeholder) == std::string::npos) continue;
    const std::string value = encode(secret.value);
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    for (auto at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, from)) {
      next.append(out, from, at - from);
      next += value;
      // Searching resumes in the old text, so this pass never rescans the inserted value and must
      // end.
      from = at + placeholder.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Works byte by byte, so a two-byte UTF-8 character becomes two escapes; '/' becomes "%2F".
  for (unsigned char c : value) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      engine::append_hex(out, c, engine::HexCase::Upper);
    }
  }
  return out;
}

std::string identity(std::string_view value) { return std::string(value); }

}  // namespace skerrow::boundary
