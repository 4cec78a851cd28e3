#pragma once
// Emscripten's SQLite imports its memory; the sandbox takes modules that define their own. The
// memory import becomes a memory section with the same limits; nothing else changes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "skerrow/engine/leb128.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

inline Bytes own_memory(const Bytes& in) {
  using engine::leb128::put_u32;
  // A number of `b` at `p`; a malformed one reads as 0 (the module is ours, fetched by the
  // benchmark, and the sandbox's own checks see the result).
  auto read = [](const Bytes& b, std::size_t& p) {
    std::uint32_t v = 0;
    return engine::leb128::read_u32(b, p, b.size(), &v) ? v : 0;
  };
  Bytes out(in.begin(), in.begin() + 8);
  Bytes memory;  // the new memory section's contents
  bool placed = false;
  std::size_t p = 8;
  while (p < in.size()) {
    const std::uint8_t id = in[p++];
    std::uint32_t size = 0;
    if (!engine::leb128::read_u32(in, p, in.size(), &size) || size > in.size() - p) return {};
    const std::size_t end = p + size;
    Bytes body(in.begin() + p, in.begin() + end);
    if (id == 2) {
      std::size_t q = 0;
      const std::uint32_t count = read(body, q);
      Bytes kept;
      std::uint32_t kept_count = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = q;
        for (int k = 0; k < 2; ++k) q += read(body, q);  // module and field names
        const std::uint8_t kind = body[q++];
        std::uint32_t flags = 0, min = 0, max = 0;
        if (kind == 0) (void)read(body, q);
        if (kind == 1) q++;
        if (kind == 1 || kind == 2) {
          flags = read(body, q);
          min = read(body, q);
          if (flags & 1) max = read(body, q);
        }
        if (kind == 3) q += 2;
        if (kind == 2) {
          put_u32(memory, 1);
          put_u32(memory, flags & 1);
          put_u32(memory, min);
          if (flags & 1) put_u32(memory, max);
          continue;
        }
        kept.insert(kept.end(), body.begin() + start, body.begin() + q);
        ++kept_count;
      }
      body.clear();
      put_u32(body, kept_count);
      body.insert(body.end(), kept.begin(), kept.end());
    }
    if (!placed && !memory.empty() && id != 0 && id != 1 && id != 2 && id != 3 && id != 4) {
      out.push_back(5);
      put_u32(out, static_cast<std::uint32_t>(memory.size()));
      out.insert(out.end(), memory.begin(), memory.end());
      placed = true;
    }
    out.push_back(id);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    p = end;
  }
  return out;
}

}  // namespace bench
