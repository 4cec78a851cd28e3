#pragma once
// Emscripten's SQLite imports its memory; the sandbox takes modules that define their own. The
// memory import becomes a memory section with the same limits; nothing else changes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

inline bool read_leb(const Bytes& b, std::size_t& p, std::uint64_t* v) {
  std::uint64_t r = 0;
  for (int shift = 0; shift < 64 && p < b.size(); shift += 7) {
    const std::uint8_t c = b[p++];
    r |= std::uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) {
      *v = r;
      return true;
    }
  }
  return false;
}

inline void put_leb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t c = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (c | 0x80) : c);
  } while (v);
}

inline Bytes own_memory(const Bytes& in) {
  Bytes out(in.begin(), in.begin() + 8);
  Bytes memory;  // the new memory section's contents
  bool placed = false;
  std::size_t p = 8;
  while (p < in.size()) {
    const std::uint8_t id = in[p++];
    std::uint64_t size = 0;
    if (!read_leb(in, p, &size)) return {};
    const std::size_t end = p + size;
    Bytes body(in.begin() + p, in.begin() + end);
    if (id == 2) {
      std::size_t q = 0;
      std::uint64_t count = 0;
      read_leb(body, q, &count);
      Bytes kept;
      std::uint64_t kept_count = 0;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t start = q;
        for (int k = 0; k < 2; ++k) {
          std::uint64_t len = 0;
          read_leb(body, q, &len);
          q += len;
        }
        const std::uint8_t kind = body[q++];
        std::uint64_t v = 0, flags = 0, min = 0, max = 0;
        if (kind == 0) read_leb(body, q, &v);
        if (kind == 1) q++;
        if (kind == 1 || kind == 2) {
          read_leb(body, q, &flags);
          read_leb(body, q, &min);
          if (flags & 1) read_leb(body, q, &max);
        }
        if (kind == 3) q += 2;
        if (kind == 2) {
          put_leb(memory, 1);
          put_leb(memory, flags & 1);
          put_leb(memory, min);
          if (flags & 1) put_leb(memory, max);
          continue;
        }
        kept.insert(kept.end(), body.begin() + start, body.begin() + q);
        ++kept_count;
      }
      body.clear();
      put_leb(body, kept_count);
      body.insert(body.end(), kept.begin(), kept.end());
    }
    if (!placed && !memory.empty() && id != 0 && id != 1 && id != 2 && id != 3 && id != 4) {
      out.push_back(5);
      put_leb(out, memory.size());
      out.insert(out.end(), memory.begin(), memory.end());
      placed = true;
    }
    out.push_back(id);
    put_leb(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    p = end;
  }
  return out;
}

}  // namespace bench
