#include "code_section.h"

#include <cstddef>

#include "skerrow/engine/leb128.h"

namespace engine::compiled {

namespace {

constexpr uint8_t kCodeSection = 10;
constexpr uint8_t kDataCountSection = 12;  // comes right before the code section
constexpr size_t kHeader = 8;  // magic and version

using leb128::put_u32;
using leb128::read_u32;

struct Section {
  size_t start = 0;     // the id byte
  size_t contents = 0;  // after the size
  size_t end = 0;
};

// A section of a module by its id, if it has one; false when the sections do not parse.
bool find_section(const std::vector<uint8_t>& b, uint8_t wanted, Section* found_section, bool* found) {
  *found = false;
  if (b.size() < kHeader) return false;
  size_t p = kHeader;
  while (p < b.size()) {
    Section s;
    s.start = p;
    const uint8_t id = b[p++];
    uint32_t size = 0;
    if (!read_u32(b, p, b.size(), &size) || size > b.size() - p) return false;
    s.contents = p;
    s.end = p + size;
    if (id == wanted) {
      *found_section = s;
      *found = true;
    }
    p = s.end;
  }
  return true;
}

std::vector<uint8_t> bytes_of(const std::vector<uint8_t>& b, const Section& s) {
  return {b.begin() + static_cast<std::ptrdiff_t>(s.start), b.begin() + static_cast<std::ptrdiff_t>(s.end)};
}

}  // namespace

CodeAside set_code_aside(const std::vector<uint8_t>& wasm) {
  CodeAside out;
  Section code, data_count;
  bool found = false, counted = false;
  if (!find_section(wasm, kCodeSection, &code, &found) || !find_section(wasm, kDataCountSection, &data_count, &counted))
    return out;
  if (!found) {
    out.module = wasm;
    out.ok = true;
    return out;
  }
  size_t p = code.contents;
  uint32_t count = 0;
  if (!read_u32(wasm, p, code.end, &count)) return out;
  if (count == 0) {  // wabt writes no code section for no bodies: nothing to put back
    out.module = wasm;
    out.ok = true;
    return out;
  }
  // Each body becomes "no locals, end": three bytes with its size.
  if (count > (code.end - p)) return out;
  std::vector<uint8_t> stub;
  put_u32(stub, count);
  for (uint32_t i = 0; i < count; ++i) stub.insert(stub.end(), {0x02, 0x00, 0x0b});
  out.module.assign(wasm.begin(), wasm.begin() + static_cast<std::ptrdiff_t>(code.start));
  out.module.push_back(kCodeSection);
  put_u32(out.module, static_cast<uint32_t>(stub.size()));
  out.module.insert(out.module.end(), stub.begin(), stub.end());
  out.module.insert(out.module.end(), wasm.begin() + static_cast<std::ptrdiff_t>(code.end), wasm.end());
  // wabt writes the data count section only for code that uses it, which the stubs do not.
  if (counted) out.code = bytes_of(wasm, data_count);
  const std::vector<uint8_t> bodies = bytes_of(wasm, code);
  out.code.insert(out.code.end(), bodies.begin(), bodies.end());
  out.ok = true;
  return out;
}

bool put_code_back(std::vector<uint8_t>* written, const std::vector<uint8_t>& code) {
  if (code.empty()) return true;
  Section stub, data_count;
  bool found = false, counted = false;
  if (!find_section(*written, kCodeSection, &stub, &found) || !found ||
      !find_section(*written, kDataCountSection, &data_count, &counted))
    return false;
  const size_t from = counted ? data_count.start : stub.start;
  std::vector<uint8_t> out(written->begin(), written->begin() + static_cast<std::ptrdiff_t>(from));
  out.insert(out.end(), code.begin(), code.end());
  out.insert(out.end(), written->begin() + static_cast<std::ptrdiff_t>(stub.end), written->end());
  *written = std::move(out);
  return true;
}

}  // namespace engine::compiled
