// Whether a build's tools work at this moment. A tool that reports an error on the module is
// held to it (and the failure recorded, so that no later process tries again) only while the
// same tool, run the same way under the same bounds in the same folder, handles a small input
// known to be good: else the tools or the machine are at fault, and a repaired compiler or a
// machine with room again will build the module.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "child.h"

namespace engine::compiled {

// Builds a small shared object with `compiler` and the module's `flags` in `dir`, where the build
// wrote the runtime headers: through cc1, as and ld, against the same headers and libraries.
bool compiler_works(const std::string& compiler, const std::vector<std::string>& flags, const std::string& dir,
                    const ChildLimits& limits, const std::atomic<bool>& stop);

// Translates the smallest module with `translator` in `dir`.
bool translator_works(const std::string& translator, const std::string& dir, const ChildLimits& limits,
                      const std::atomic<bool>& stop);

}  // namespace engine::compiled
