/*
 * Fixes by example three rules for text that crosses the host boundary: how a URL is reduced to a
 * host and port, which allow-list entries admit such a pair, and how secret placeholders are
 * filled in for one host. The first two meet in the lone-bracket case, where the host taken from
 * an IPv6 URL is checked against what the caps accept as an entry. The cases are plain values with
 * no shared state, so the tests can run in any order.
 */
#include "skerrow/boundary.h"

#include <gtest/gtest.h>

namespace skerrow::boundary {
namespace {

TEST(AuthorityOf, HostAndPortOfAUrl) {
  const struct {
    const char* url;
    std::optional<Authority> want;
  } cases[] = {
      {"https://us:er@API.Example.COM/path", Authority{"api.example.com", 443}},
      {"http://us:er@API.Example.COM/path", Authority{"api.example.com", 80}},
      {"ftp://us:er@API.Example.COM/path", Authority{"api.example.com", std::nullopt}},
      {"HTTPS://a.example", Authority{"a.example", 443}},
      {"https://a.example:/x", Authority{"a.example", std::nullopt}},
      {"https://a.example:99999/x", Authority{"a.example", std::nullopt}},
      {"https://a.example:+8443?x", Authority{"a.example", 8443}},
      {"https://[::1]:8080/", Authority{"[", std::nullopt}},
      {"https://a.example/p@b.example", Authority{"a.example", 443}},
      {"https://a.example#frag@b.example", Authority{"a.example", 443}},
      {"a.example:81/x", Authority{"a.example", 81}},
      {"a.example/x", Authority{"a.example", std::nullopt}},
      {"https://x@y@Z.example", Authority{"z.example", 443}},
      {"https://", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://user@/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(authority_of(c.url), c.want) << c.url;
}

// Hosts must match whole apart from case, so a subdomain is not admitted. An entry without a port
// admits any port, even an unset one; an entry with a port needs an equal number, and +08443
// counts as 8443.
TEST(EntryAdmits, HostAndOptionalPort) {
  const struct {
    const char* entry;
    const char* host;
    std::optional<std::uint16_t> port;
    bool admits;
  } cases[] = {
      {"a.example:8443", "a.example", 8443, true},
      {"a.example:8443", "a.example", 443, false},
      {"a.example:8443", "a.example", std::nullopt, false},
      {"a.example:+08443", "a.example", 8443, true},
      {"a.example", "a.example", 1, true},
      {"a.example", "a.example", std::nullopt, true},
      {"A.EXAMPLE", "a.example", 443, true},
      {"a.example", "b.a.example", 443, false},
      {"a.example", "a.exampl", 443, false},
      {"a.example:", "a.example", 443, false},
      {"a.example:x", "a.example", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_admits(c.entry, c.host, c.port), c.admits) << c.entry << " / " << c.host;
  }
  // An IPv6 literal's host is the lone bracket, which no valid entry admits.
  const auto v6 = authority_of("https://[::1]/");
  ASSERT_TRUE(v6);
  Caps caps = Caps::defaults();
  caps.allowed_hosts = {"::1"};
  EXPECT_FALSE(caps.validate().ok());
  // One unacceptable entry fails the whole list, even next to an ordinary host name.
  caps.allowed_hosts = {"a.example", "["};
  EXPECT_FALSE(caps.validate().ok());
}

TEST(SubstituteSecrets, BoundSecretsOnlyInGrantOrder) {
  // Two secrets named key are bound to the same host, ignoring case: the first one listed wins, so
  // "second" must not turn up in any result.
  const std::vector<Secret> secrets = {
      {"key", "API.example.com", "a b&c"},
      {"key", "api.example.com", "second"},
      {"other", "elsewhere.example", "nope"},
      {"tok", "api.example.com", "T"},
  };
  // The encoder is applied to the secret's value alone; the URL's own ? and & stay as they are.
  EXPECT_EQ(substitute_secrets("https://api.example.com/?k={{secret.key}}&t={{secret.tok}}{{secret.tok}}",
                               "api.example.com", secrets, percent_encode),
            "https://api.example.com/?k=a%20b%26c&t=TT");
  EXPECT_EQ(substitute_secrets("Bearer {{secret.key}}", "api.example.com", secrets, identity),
            "Bearer a b&c");
  // A placeholder whose secret is unknown or bound to another host stays in the text as written.
  EXPECT_EQ(substitute_secrets("{{secret.other}} {{secret.missing}}", "api.example.com", secrets, identity),
            "{{secret.other}} {{secret.missing}}");
  EXPECT_EQ(substitute_secrets("no placeholder", "api.example.com", secrets, identity), "no placeholder");
  // A value that itself looks like a placeholder is not expanded again by the same secret.
  const std::vector<Secret> tricky = {{"a", "h", "{{secret.a}}"}, {"b", "h", "x"}};
  EXPECT_EQ(substitute_secrets("{{secret.a}}{{secret.a}}", "h", tricky, identity),
            "{{secret.a}}{{secret.a}}");
  // Without overlap, left to right.
  const std::vector<Secret> ab = {{"aa", "h", "1"}};
  // The match takes the first closing braces, so the two left over follow the value.
  EXPECT_EQ(substitute_secrets("{{secret.aa}}}}", "h", ab, identity), "1}}");
}

TEST(PercentEncode, KeepsUnreservedBytes) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  // Encoding goes byte by byte with two uppercase hex digits: the two UTF-8 bytes of é become
  // %C3%A9, and byte 1 becomes %01.
  EXPECT_EQ(percent_encode("a b&c/\xC3\xA9\x01%"), "a%20b%26c%2F%C3%A9%01%25");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace skerrow::boundary
