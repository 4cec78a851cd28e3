#pragma once
// Unsigned LEB128 numbers of the WebAssembly binary format, read by the checks that walk a
// module's sections before any wabt reader sees it, and written by the section edits (and by the
// benchmarks that adapt a module to the sandbox).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::leb128 {

// A u32 at b[p..end): advances p; false when it runs past `end` or exceeds 32 bits.
inline bool read_u32(const std::vector<uint8_t>& b, size_t& p, size_t end, uint32_t* v) {
  uint64_t r = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p >= end) return false;
    const uint8_t c = b[p++];
    r |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) {
      if (r > 0xffffffffu) return false;
      *v = static_cast<uint32_t>(r);
      return true;
    }
  }
  return false;
}

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  do {
    const uint8_t c = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (c | 0x80) : c);
  } while (v);
}

}  // namespace engine::leb128
