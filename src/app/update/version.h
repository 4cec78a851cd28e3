#pragma once
// Release versions as "MAJOR.MINOR.PATCH" with an optional "-pre.release" and "+build" part,
// compared by precedence (a pre-release sorts below its release, build metadata is ignored).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

// Nothing when the text is not a version. A leading "v" is accepted.
std::optional<Version> parse_version(std::string_view text);

// -1, 0 or 1 as a sorts below, with or above b.
int compare_versions(const Version& a, const Version& b);

}  // namespace updater
