/*
 * Checks what a grant holds by default, what validate() refuses and in which order, how port text
 * is read, and how resolve_allowlist() turns allowed hosts into pinned addresses. The validation
 * table edits a fresh default grant per row and compares the reason, where an empty string stands
 * for success. The resolver tests mostly pass in a lambda, which keeps them off the network and
 * lets them record or fail lookups; the last one uses the system's resolver.
 */
#include "skerrow/grant.h"

#include <gtest/gtest.h>

#include <functional>

namespace skerrow {
namespace {

// Gives the reason validate() refused the grant, or an empty string if it passed. The kind is
// checked with EXPECT, so a wrong kind is reported and the text is still returned for comparison.
// The text is copied because the result holding the error ends with this call.
std::string reason_of(const Caps& caps) {
  auto r = caps.validate();
  if (r) return "";
  EXPECT_EQ(r.error().kind(), SkerrowError::Kind::InvalidGrant);
  return std::string(r.error().text());
}

// One message covers several kinds of malformed input, so the rows that share it show which rule
// refused the input, not which character did.
const std::string kEntries = "allowed_hosts entries must be host or host:port — no scheme, no path";
const std::string kPort = "allowed_hosts port must be a decimal u16";
const std::string kSecretHost = "a secret binds to a bare hostname — no scheme, no port, no path";
const std::string kSecretName = "a secret name must be non-empty and brace-free";
const std::string kSecretValue = "a secret value must not contain CR, LF, or NUL";
const std::string kPinnedAllowed = "a pinned hostname must also be in allowed_hosts";
const std::string kPinnedAddrs = "a pinned hostname must carry at least one address";

TEST(CapsDefaults, MatchTheDocumentedGrant) {
  const Caps c = Caps::defaults();
  EXPECT_TRUE(c.validate().ok());
  EXPECT_EQ(c.max_compute_time, Duration::from_secs(2));
  EXPECT_EQ(c.max_effect_time, Duration::from_secs(120));
  EXPECT_EQ(c.pixie, 100'000'000u);
  EXPECT_EQ(c.max_fuel, 50'000'000u);
  EXPECT_EQ(c.max_memory_bytes, 33'554'432u);
  EXPECT_EQ(c.max_payload_bytes, 2'097'152u);
  EXPECT_EQ(c.max_fetches, 16u);
  EXPECT_EQ(c.max_delegations, 1u);
  // The sum stands for three checks: by default a guest gets no LLM calls, no invocations and no
  // log bytes.
  EXPECT_EQ(c.max_llm_calls + c.max_invocations + c.max_log_bytes, 0u);
  EXPECT_FALSE(c.seed);
  // ASSERT, because the next check dereferences the schedule.
  ASSERT_TRUE(c.schedule);
  // This compares the schedules by value, while the check after it compares the pointers
  // themselves.
  EXPECT_EQ(*c.schedule, PixieSchedule{});
  // Each default grant gets its own schedule.
  EXPECT_NE(c.schedule, Caps::defaults().schedule);
}

// Rows that break several rules at once pin the order, since the expected reason belongs to the
// earliest check. Fuel comes before pixie and pixie before payload; payload and compute time come
// before memory, then follow host entries, secrets and pins. Moving a check in validate() changes
// which reason a caller sees.
TEST(CapsValidate, ChecksInOrderAndReportsTheFirstProblem) {
  using Edit = std::function<void(Caps&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string reason;  // empty: validates
  } cases[] = {
      {"fuel before everything", [](Caps& c) { c.max_fuel = 0; c.pixie = 0; c.max_payload_bytes = 0; },
       "max_fuel must be > 0"},
      {"pixie before payload", [](Caps& c) { c.pixie = 0; c.max_payload_bytes = 0; }, "pixie must be > 0"},
      {"payload zero", [](Caps& c) { c.max_payload_bytes = 0; }, "max_payload_bytes must be > 0"},
      {"payload 2^31", [](Caps& c) { c.max_payload_bytes = 2'147'483'648ULL; c.max_memory_bytes = 0; },
       "max_payload_bytes must fit an i32"},
      {"payload 2^31-1", [](Caps& c) { c.max_payload_bytes = 2'147'483'647ULL; }, ""},
      {"compute zero", [](Caps& c) { c.max_compute_time = {}; c.max_memory_bytes = 0; },
       "max_compute_time must be > 0"},
      {"compute 1ns", [](Caps& c) { c.max_compute_time = Duration::from_nanos(1); }, ""},
      {"memory zero", [](Caps& c) { c.max_memory_bytes = 0; c.allowed_hosts = {"/"}; },
       "max_memory_bytes must be > 0"},
      {"memory 2^32", [](Caps& c) { c.max_memory_bytes = 4'294'967'296ULL; }, ""},
      {"memory 2^32+1", [](Caps& c) { c.max_memory_bytes = 4'294'967'297ULL; c.allowed_hosts = {"/"}; },
       "max_memory_bytes exceeds the wasm32 address space"},
      {"host and port", [](Caps& c) { c.allowed_hosts = {"api.example.com:8443"}; }, ""},
      {"empty port part", [](Caps& c) { c.allowed_hosts = {"api.example.com:"}; }, kPort},
      {"empty host part", [](Caps& c) { c.allowed_hosts = {":443"}; }, kEntries},
      {"two colons", [](Caps& c) { c.allowed_hosts = {"a.example:b.example:443"}; }, kEntries},
      {"space", [](Caps& c) { c.allowed_hosts = {"a example.com"}; }, kEntries},
      {"non-ASCII letter", [](Caps& c) { c.allowed_hosts = {"b\xC3\xBC" "cher.example"}; }, kEntries},
      {"scheme", [](Caps& c) { c.allowed_hosts = {"https://a.example:443"}; }, kEntries},
      // Split at the last colon, a bare "scheme://host" has the host part "https" and an invalid port.
      {"scheme without port", [](Caps& c) { c.allowed_hosts = {"https://a.example"}; }, kPort},
      {"path", [](Caps& c) { c.allowed_hosts = {"a.example/x"}; }, kEntries},
      {"userinfo", [](Caps& c) { c.allowed_hosts = {"u@a.example"}; }, kEntries},
      {"bracket", [](Caps& c) { c.allowed_hosts = {"[::1]"}; }, kEntries},
      {"DEL in the port", [](Caps& c) { c.allowed_hosts = {"a.example:44\x7F"}; }, kEntries},
      {"plus port", [](Caps& c) { c.allowed_hosts = {"a.example:+443"}; }, ""},
      {"port 65536", [](Caps& c) { c.allowed_hosts = {"a.example:65536"}; }, kPort},
      {"port -1", [](Caps& c) { c.allowed_hosts = {"a.example:-1"}; }, kPort},
      {"entries in list order", [](Caps& c) { c.allowed_hosts = {"a.example:x", "/"}; }, kPort},
      {"entries before secrets",
       [](Caps& c) {
         c.allowed_hosts = {"/"};
         // The secret breaks its own rules too, with an empty host and name, yet the host entry's
         // reason is the one reported.
         c.secrets = {{"", "", ""}};
       },
       kEntries},
      {"secret host with port", [](Caps& c) { c.secrets = {{"key", "a.example:443", "v"}}; }, kSecretHost},
      {"secret host empty", [](Caps& c) { c.secrets = {{"key", "", "v"}}; }, kSecretHost},
      {"secret host with space", [](Caps& c) { c.secrets = {{"key", "a b", "v"}}; }, kSecretHost},
      {"secret host before name", [](Caps& c) { c.secrets = {{"", "a/b", "v"}}; }, kSecretHost},
      {"secret name closing brace", [](Caps& c) { c.secrets = {{"ke}y", "a.example", "v"}}; }, kSecretName},
      {"secret name empty", [](Caps& c) { c.secrets = {{"", "a.example", "v\n"}}; }, kSecretName},
      {"secret value LF", [](Caps& c) { c.secrets = {{"key", "a.example", "v\nx"}}; }, kSecretValue},
      {"secret value NUL",
       [](Caps& c) { c.secrets = {{"key", "a.example", std::string("v\0x", 3)}}; }, kSecretValue},
      {"secret value TAB", [](Caps& c) { c.secrets = {{"key", "a.example", "v\tx"}}; }, ""},
      {"secrets before pins",
       [](Caps& c) {
         c.secrets = {{"key", "a.example", "\r"}};
         // This pin names a host that is not allowed and has no addresses, but the CR in the
         // secret is found first.
         c.pinned = {{"b.example", {}}};
       },
       kSecretValue},
      {"pin without allowed hosts",
       [](Caps& c) { c.pinned = {{"a.example", {*IpAddr::parse("192.0.2.1")}}}; }, kPinnedAllowed},
      {"pin for another host",
       [](Caps& c) {
         // The list is not empty here, so it is the comparison of names that has to fail.
         c.allowed_hosts = {"a.example"};
         c.pinned = {{"b.example", {*IpAddr::parse("192.0.2.1")}}};
       },
       kPinnedAllowed},
      {"pin matching a host:port entry, other case",
       [](Caps& c) {
         // Matching a pin to an entry leaves out the entry's port and ignores case, so a.example
         // is covered by A.Example:8443.
         c.allowed_hosts = {"A.Example:8443"};
         c.pinned = {{"a.example", {*IpAddr::parse("192.0.2.1")}}};
       },
       ""},
      {"pin without addresses",
       [](Caps& c) {
         // The host is allowed, so the missing addresses are the one thing left to refuse.
         c.allowed_hosts = {"a.example"};
         c.pinned = {{"a.example", {}}};
       },
       kPinnedAddrs},
  };
  for (const auto& c : cases) {
    // Starting again from the defaults keeps one row's edit from reaching the next.
    Caps caps = Caps::defaults();
    c.edit(caps);
    EXPECT_EQ(reason_of(caps), c.reason) << c.name;
  }
}

// One leading plus is accepted, then decimal digits up to 65535; zero is a valid value. Length
// matters as well as value: 00080 reads as 80, while 000065535 is refused although its number
// would fit.
TEST(PortText, Rule) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"443", 443}, {"+443", 443}, {"+0", 0},         {"00080", 80},    {"65535", 65535},
      {"65536", {}}, {"", {}},     {"+", {}},         {"-", {}},        {"-1", {}},
      {"++1", {}},   {"123456", {}}, {"4 43", {}},    {"0x10", {}},     {"000065535", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_text(c.text), c.port) << c.text;
}

// Records one call to the resolver; the defaulted equality lets the test compare the whole list of
// calls at once.
struct Lookup {
  std::string host;
  std::uint16_t port;
  bool operator==(const Lookup&) const = default;
};

// The second entry is the first host again in other case, so it is skipped and port 8443 is never
// looked up. The third yields 8080 from +8080, and the fourth falls back to 443 because its port
// does not parse.
TEST(ResolveAllowlist, FirstEntryOfAHostDecidesAndHostsAreLowerCased) {
  std::vector<Lookup> lookups;
  auto resolver = [&](const std::string& host, std::uint16_t port)
      -> Result<std::vector<IpAddr>, std::string> {
    lookups.push_back({host, port});
    return std::vector<IpAddr>{*IpAddr::parse("192.0.2.7"), *IpAddr::parse("2001:db8::1"),
                               *IpAddr::parse("192.0.2.7")};
  };
  Caps caps = Caps::defaults();
  caps.allowed_hosts = {"API.Example.com", "api.example.COM:8443", "b.example:+8080", "c.example:bad"};
  // A leftover pin for a host that is not listed, to show that a successful run replaces the old
  // pins and does not add to them.
  caps.pinned = {{"stale.example", {}}};
  ASSERT_TRUE(caps.resolve_allowlist(resolver).ok());
  // The resolver sees the host as it was written; lower-casing applies to the pin that is stored.
  EXPECT_EQ(lookups, (std::vector<Lookup>{{"API.Example.com", 443}, {"b.example", 8080},
                                          {"c.example", 443}}));
  // Four entries name three hosts, and the stale pin is gone.
  ASSERT_EQ(caps.pinned.size(), 3u);
  EXPECT_EQ(caps.pinned[0].host, "api.example.com");
  EXPECT_EQ(caps.pinned[0].addrs.size(), 3u);  // duplicates kept, resolver order
  EXPECT_EQ(caps.pinned[0].addrs[1].to_string(), "2001:db8::1");

  EXPECT_EQ(caps.pins_for("API.EXAMPLE.COM").size(), 3u);
  // A host without pins gives an empty list, not an error.
  EXPECT_TRUE(caps.pins_for("d.example").empty());
}

TEST(ResolveAllowlist, FailureNamesTheHostAsWrittenAndKeepsOldPins) {
  Caps caps = Caps::defaults();
  caps.allowed_hosts = {"ok.example", "Bad.Example:99"};
  caps.pinned = {{"old.example", {*IpAddr::parse("192.0.2.1")}}};
  auto failing = [](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddr>, std::string> {
    // The first host resolves, so the failure comes when one new pin could already have been made.
    // The old list must survive even then: new pins take effect when the whole list has resolved.
    if (host == "ok.example") return std::vector<IpAddr>{*IpAddr::parse("192.0.2.2")};
    return fail(std::string("Name or service not known"));
  };
  auto r = caps.resolve_allowlist(failing);
  ASSERT_FALSE(r.ok());
  // The message names the host without its port, followed by the resolver's own text.
  EXPECT_EQ(r.error(), "resolve Bad.Example: Name or service not known");
  ASSERT_EQ(caps.pinned.size(), 1u);
  EXPECT_EQ(caps.pinned[0].host, "old.example");

  // A lookup that succeeds with no addresses counts as a failure, since a pin must carry at least
  // one address.
  auto empty = [](const std::string&, std::uint16_t) -> Result<std::vector<IpAddr>, std::string> {
    return std::vector<IpAddr>{};
  };
  caps.allowed_hosts = {"Nowhere.Example"};
  EXPECT_EQ(caps.resolve_allowlist(empty).error(), "resolve Nowhere.Example: no addresses");
}

TEST(ResolveAllowlist, SystemResolverAnswersNumericHostsAndFailsWithItsOwnText) {
  Caps caps = Caps::defaults();
  caps.allowed_hosts = {"127.0.0.1:8080", "localhost"};
  ASSERT_TRUE(caps.resolve_allowlist().ok());
  ASSERT_FALSE(caps.pinned.empty());
  EXPECT_EQ(caps.pinned[0].host, "127.0.0.1");
  // A numeric host resolves to itself, once, and its port is not part of the pin.
  EXPECT_EQ(caps.pinned[0].addrs, std::vector<IpAddr>{IpAddr::v4({127, 0, 0, 1})});

  // An empty host part is looked up all the same (validate refuses it later) and fails at
  // once, without the network.
  caps.allowed_hosts = {":443"};
  auto r = caps.resolve_allowlist();
  ASSERT_FALSE(r.ok());
  // The host part is empty, so nothing stands between "resolve " and the colon.
  EXPECT_TRUE(r.error().starts_with("resolve : ")) << r.error();
  // The text after the prefix comes from the system and varies, so the test asks just that there
  // is some.
  EXPECT_GT(r.error().size(), std::string("resolve : ").size());
}

}  // namespace
}  // namespace skerrow
