#pragma once
// The update feed's answer: which version is offered and where its signed package lies.
#include <optional>
#include <string>

#include "common/result.h"

namespace updater {

struct Manifest {
  std::string version;  // "version", or "name" when that is absent
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // its detached signature
};

// The platform this program is built for, as the feed names it.
struct Platform {
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// The manifest for `platform`, or the reason it cannot be used. With "platforms", the entry
// "target-arch-bundle" wins over "target-arch"; otherwise "url" and "signature" sit at the top.
Result<Manifest> parse_manifest(const std::string& text, const Platform& platform);

}  // namespace updater
