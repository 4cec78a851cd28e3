// The C translator and compiler that builds run, and who they are: their versions are part of
// every cached object's key. Finding the tools is quick, but asking them for their versions
// starts two supervised processes, far too slow for the first seal of a process; so what they
// said is kept in the cache folder under what their files are (path, device, inode, size and
// times), and later processes take it from there until a tool is replaced.
#pragma once

#include <atomic>
#include <string>

#include "skerrow/engine/config.h"

namespace engine::compiled {

struct Toolchain {
  std::string compiler, translator;
  std::string identity;       // empty while not known, or when `missing` says why there is none
  std::string missing;        // why the compiled tier cannot build: a tool is missing or unusable
  std::string compiler_name;  // the compiler's own name for itself (its version's first line)
  std::string files;          // what the tools' files were when they were asked
};

// The tools of `settings`, and who they are when that is known without running them: asked
// earlier in this process, or kept in `cache_dir` (empty: no usable cache folder). Quick enough
// for every seal.
Toolchain known_toolchain(const Settings& settings, const std::string& cache_dir);

// The same, asking the tools when who they are is not known yet and keeping their answer in
// `cache_dir` for later processes. For a build's thread: the tools may take their time.
Toolchain asked_toolchain(const Settings& settings, const std::string& cache_dir, const std::atomic<bool>& stop);

}  // namespace engine::compiled
