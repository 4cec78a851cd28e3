#pragma once
// The grant under which a module runs (`Caps`), its secrets and pinned host addresses.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skerrow/duration.h"
#include "skerrow/engine/config.h"
#include "skerrow/error.h"
#include "skerrow/evidence.h"
#include "skerrow/pixie.h"

namespace skerrow {

struct Secret {
  std::string name;   // placeholder name: "{{secret.<name>}}"
  std::string host;   // the bare host name it may be sent to
  std::string value;  // the secret itself

  bool operator==(const Secret&) const = default;
};

// One IPv4 or IPv6 address, without port.
struct IpAddr {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> octets{};  // the first 4 for IPv4

  static IpAddr v4(std::array<std::uint8_t, 4> o);
  // A numeric address ("127.0.0.1", "::1"), or nothing.
  static std::optional<IpAddr> parse(std::string_view text);
  // The numeric form ("127.0.0.1", "::1").
  std::string to_string() const;

  bool operator==(const IpAddr&) const = default;
};

struct PinnedHostname {
  std::string host;             // ASCII lower-cased host part of an allowed_hosts entry
  std::vector<IpAddr> addrs;    // in the resolver's order, duplicates kept

  bool operator==(const PinnedHostname&) const = default;
};

// A blocking name lookup of (host, port): its addresses, or the resolver's error text.
using Resolver = std::function<Result<std::vector<IpAddr>, std::string>(const std::string& host,
                                                                         std::uint16_t port)>;

// The system resolver (getaddrinfo).
Result<std::vector<IpAddr>, std::string> system_resolve(const std::string& host, std::uint16_t port);

// The port text rule: an optional single "+" and one to five decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// ASCII-only case-insensitive equality (same length, byte by byte).
bool ascii_iequal(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

struct Caps {
  std::vector<std::string> allowed_hosts;  // "host" or "host:port"
  std::vector<Secret> secrets;
  std::vector<std::string> agents;         // matched ignoring ASCII case
  std::vector<std::string> actions;        // matched exactly
  std::vector<Evidence> required_evidence;
  std::vector<PinnedHostname> pinned;      // filled by resolve_allowlist
  Duration max_compute_time = Duration::from_secs(2);
  Duration max_effect_time = Duration::from_secs(120);
  std::shared_ptr<const PixieSchedule> schedule = std::make_shared<const PixieSchedule>();
  std::uint64_t pixie = 100'000'000;
  std::uint64_t max_fuel = 50'000'000;
  std::uint64_t max_memory_bytes = engine::Config{}.max_memory_bytes;
  std::uint64_t max_payload_bytes = 2'097'152;
  std::uint32_t max_fetches = 16;
  std::uint32_t max_delegations = 1;
  std::uint32_t max_llm_calls = 0;
  std::uint32_t max_invocations = 0;
  std::uint32_t max_log_bytes = 0;
  bool seed = false;

  // The default grant, with a freshly allocated default schedule.
  static Caps defaults();

  // The first problem of the grant as `InvalidGrant`, checked in a fixed order.
  SkResult<void> validate() const;

  // Pins every allowed host to its addresses with the system resolver (blocking). On failure
  // returns "resolve {host}: {reason}" and leaves `pinned` as it was.
  Result<void, std::string> resolve_allowlist();
  Result<void, std::string> resolve_allowlist(const Resolver& resolve);

  // The addresses of the first pinned entry for `host` (ASCII case ignored), or none.
  std::vector<IpAddr> pins_for(std::string_view host) const;
};

}  // namespace skerrow
