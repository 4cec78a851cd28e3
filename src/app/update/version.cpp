/*
 * Turns version text into numbers and identifiers, and orders two results by precedence.
 * parse_version peels the text from the outside in: a leading v, what follows the first plus, what
 * follows the first dash, and then exactly three dotted numbers must remain. Build metadata is
 * checked but not stored, so compare_versions never sees it. Ordering numeric identifiers by
 * length relies on the parser having refused leading zeros.
 */
#include "app/update/version.h"

#include <charconv>

namespace updater {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value past 64 bits, such as 18446744073709551616, sets ec and is refused instead of
  // wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part; the
// callers' checks then refuse them. The parts point into the text of s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

int compare_identifiers(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger: "9" against "10" gives -1, where
    // plain text order would put "10" first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
  return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Cut before the dash is looked for, because build metadata may hold dashes itself: "1.0.0+a-b"
  // has no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    // Refuses "1.0.0-" here, since further down an empty pre means that there was no dash.
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto part : split(pre, '.')) {
      // "rc.01" is refused for its leading zero, while "01a" passes because it is not all digits.
      if (!identifier_chars(part) || (all_digits(part) && !number(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  // The first differing identifier decides; if the shared ones tie, the shorter list sorts lower,
  // so rc.1 comes before rc.1.1.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifiers(a.pre[i], b.pre[i])) return c;
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace updater
