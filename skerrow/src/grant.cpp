/*
 * Checks the limits and lists in a Caps and pins its allowed hostnames to addresses. An allowlist
 * entry is split into host and optional port by one shared helper, so validation, resolving and
 * the pin check see the same host. resolve_allowlist looks the hosts up and fills pinned, validate
 * holds those pins against the allowlist, and pins_for reads them back. Hostnames compare without
 * regard to ASCII case throughout.
 */
#include "skerrow/grant.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace skerrow {

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> o) {
  IpAddr a;
  // Leaves family untouched and so relies on a new IpAddr being V4, as parse and system_resolve do
  // too.
  std::memcpy(a.octets.data(), o.data(), 4);
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  const std::string s(text);
  IpAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.octets.data()) == 1) return a;
  // The text was not IPv4, so the same object is retried as IPv6; the family must change with it,
  // or to_string would format the wrong kind of address.
  a.family = Family::V6;
  if (inet_pton(AF_INET6, s.c_str(), a.octets.data()) == 1) return a;
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  // INET6_ADDRSTRLEN is the longer of the two text sizes, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, octets.data(), buf, sizeof buf);
  return buf;
}

Result<std::vector<IpAddr>, std::string> system_resolve(const std::string& host,
                                                         std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address again for other
  // types.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(std::string(gai_strerror(rc)));
  // Frees the whole list on return, even if push_back throws; it is set up after the error check
  // because a failed lookup yields no list.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<IpAddr> addrs;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    IpAddr a;
    if (ai->ai_family == AF_INET) {
      std::memcpy(a.octets.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.family = IpAddr::Family::V6;
      std::memcpy(a.octets.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addrs.push_back(a);
  }
  return addrs;
}

// Accepts one leading "+" and up to five digits, zero included: "+443" gives 443, "00080" gives
// 80, while "+", "000080" and "65536" give nothing.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five digits reach at most 99999, so v cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

namespace {

// Changes A to Z only and ignores the locale, unlike std::tolower.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_any(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Every byte printable ASCII without space (33..126).
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

struct Entry {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Split at the last ":".
Entry split_entry(std::string_view entry) {
  // "a:b:80" gives host "a:b", which validate refuses for its colon; "a:" gives an empty port, not
  // a missing one, and is refused as well.
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {entry, std::nullopt};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

constexpr std::string_view kHostDelims = "/:@[]";

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

Caps Caps::defaults() { return Caps{}; }

// Stops at the first broken rule and reports only that one.
SkResult<void> Caps::validate() const {
  auto invalid = [](std::string_view reason) { return fail(SkerrowError::invalid_grant(reason)); };
  if (max_fuel == 0) return invalid("max_fuel must be > 0");
  if (pixie == 0) return invalid("pixie must be > 0");
  if (max_payload_bytes == 0) return invalid("max_payload_bytes must be > 0");
  // The largest value accepted is 2147483647, the top of a signed 32-bit integer.
  if (max_payload_bytes >= 2'147'483'648ULL) return invalid("max_payload_bytes must fit an i32");
  if (max_compute_time.is_zero()) return invalid("max_compute_time must be > 0");
  if (max_memory_bytes == 0) return invalid("max_memory_bytes must be > 0");
  // Exactly 4 GiB still passes, being the full 32-bit address range.
  if (max_memory_bytes > 4'294'967'296ULL) {
    return invalid("max_memory_bytes exceeds the wasm32 address space");
  }
  for (const auto& entry : allowed_hosts) {
    const Entry e = split_entry(entry);
    // Tests the whole entry for visible characters, so the port part is covered too.
    if (e.host.empty() || has_any(e.host, kHostDelims) || !visible_ascii(entry)) {
      return invalid("allowed_hosts entries must be host or host:port — no scheme, no path");
    }
    if (e.port && !parse_port_text(*e.port)) {
      return invalid("allowed_hosts port must be a decimal u16");
    }
  }
  for (const auto& s : secrets) {
    if (s.host.empty() || has_any(s.host, kHostDelims) || !visible_ascii(s.host)) {
      return invalid("a secret binds to a bare hostname — no scheme, no port, no path");
    }
    if (s.name.empty() || has_any(s.name, "{}")) {
      return invalid("a secret name must be non-empty and brace-free");
    }
    // The explicit length 3 is needed: without it the view would end at the leading NUL and search
    // for nothing.
    if (s.value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return invalid("a secret value must not contain CR, LF, or NUL");
    }
  }
  for (const auto& p : pinned) {
    bool allowed = false;
    for (const auto& entry : allowed_hosts) {
      if (ascii_iequal(p.host, split_entry(entry).host)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return invalid("a pinned hostname must also be in allowed_hosts");
    if (p.addrs.empty()) return invalid("a pinned hostname must carry at least one address");
  }
  return {};
}

Result<void, std::string> Caps::resolve_allowlist() { return resolve_allowlist(system_resolve); }

// Collects into a fresh list and replaces pinned only once all lookups succeed, so a failure
// leaves the old pins in place.
Result<void, std::string> Caps::resolve_allowlist(const Resolver& resolve) {
  std::vector<PinnedHostname> fresh;
  for (const auto& entry : allowed_hosts) {
    const Entry e = split_entry(entry);
    bool seen = false;
    // Ports are ignored here: "a.com:80" followed by "A.com:8443" causes one lookup, with port 80.
    for (const auto& p : fresh) seen = seen || ascii_iequal(p.host, e.host);
    if (seen) continue;
    std::optional<std::uint16_t> port;
    if (e.port) port = parse_port_text(*e.port);
    const std::string host(e.host);
    auto found = resolve(host, port.value_or(443));
    if (!found) return fail("resolve " + host + ": " + found.error());
    if (found->empty()) return fail("resolve " + host + ": no addresses");
    // Moves the addresses out of found, which is not used afterwards.
    fresh.push_back({ascii_lower(host), std::move(found.value())});
  }
  pinned = std::move(fresh);
  return {};
}

// An empty result means the host has no pin, since validate refuses pins without addresses.
std::vector<IpAddr> Caps::pins_for(std::string_view host) const {
  for (const auto& p : pinned) {
    if (ascii_iequal(p.host, host)) return p.addrs;
  }
  return {};
}

}  // namespace skerrow
