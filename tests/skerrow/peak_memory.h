#pragma once
// What a piece of work adds to the process's resident memory at its peak: the kernel's
// high-water mark, reset just before the work (Linux's clear_refs), less the size before it.
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace skerrow::testing {

inline std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;  // kB
  return 0;
}

template <class F>
std::uint64_t peak_of(F&& work) {
  malloc_trim(0);  // memory freed earlier must not hide what this work needs
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_bytes("VmRSS");
  work();
  const std::uint64_t peak = status_bytes("VmHWM");
  return peak > before ? peak - before : 0;
}

}  // namespace skerrow::testing
