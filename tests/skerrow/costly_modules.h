#pragma once
// Modules inside the counted limits whose shapes cost sealing the most memory: deeply nested
// loops, runs of loops, calls and float operations (each of which the metering pass wraps in
// injected code). Binary format, every function of type [i32] -> [].
#include <cstdint>
#include <string>
#include <vector>

namespace skerrow::testing {

inline void put_leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    const std::uint8_t c = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (c | 0x80) : c);
  } while (v);
}

// `functions` copies of one body (its instructions, without the local declarations).
inline std::vector<std::uint8_t> module_of_bodies(std::uint32_t functions, const std::vector<std::uint8_t>& code) {
  auto section = [](std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& contents) {
    out.push_back(id);
    put_leb(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
  };
  std::vector<std::uint8_t> out = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  section(out, 1, {0x01, 0x60, 0x01, 0x7f, 0x00});
  std::vector<std::uint8_t> funcs;
  put_leb(funcs, functions);
  funcs.insert(funcs.end(), functions, 0x00);
  section(out, 3, funcs);
  std::vector<std::uint8_t> body = {0x00};  // no locals
  body.insert(body.end(), code.begin(), code.end());
  body.push_back(0x0b);
  std::vector<std::uint8_t> bodies;
  put_leb(bodies, functions);
  for (std::uint32_t i = 0; i < functions; ++i) {
    put_leb(bodies, body.size());
    bodies.insert(bodies.end(), body.begin(), body.end());
  }
  section(out, 10, bodies);
  return out;
}

// `depth` loops inside one another, each testing the parameter with a br_if to its own level:
// five instructions a level.
inline std::vector<std::uint8_t> nested_loops(std::uint32_t depth) {
  std::vector<std::uint8_t> code;
  for (std::uint32_t level = 0; level < depth; ++level) {
    code.insert(code.end(), {0x03, 0x40, 0x20, 0x00, 0x45, 0x0d});  // loop, local.get 0, i32.eqz, br_if
    put_leb(code, level);
  }
  code.insert(code.end(), depth, 0x0b);
  return code;
}

inline std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& prefix, const std::vector<std::uint8_t>& unit,
                                          std::uint32_t times, const std::vector<std::uint8_t>& suffix) {
  std::vector<std::uint8_t> code = prefix;
  for (std::uint32_t i = 0; i < times; ++i) code.insert(code.end(), unit.begin(), unit.end());
  code.insert(code.end(), suffix.begin(), suffix.end());
  return code;
}

// One function returning 0, a memory of one page and one data segment of `bytes` bytes: passive
// (kept for memory.init) or active (copied at offset 0 when instantiated, where a segment larger
// than the page then fails). Sealing holds a segment's bytes several times over.
inline std::vector<std::uint8_t> module_with_data(std::uint64_t bytes, bool passive) {
  auto section = [](std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& contents) {
    out.push_back(id);
    put_leb(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
  };
  std::vector<std::uint8_t> out = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  section(out, 1, {0x01, 0x60, 0x00, 0x01, 0x7f});  // [] -> [i32]
  section(out, 3, {0x01, 0x00});
  section(out, 5, {0x01, 0x00, 0x01});                  // one memory, one page
  section(out, 7, {0x01, 0x01, 'f', 0x00, 0x00});       // export "f"
  section(out, 12, {0x01});                             // one data segment
  section(out, 10, {0x01, 0x04, 0x00, 0x41, 0x00, 0x0b});  // i32.const 0
  std::vector<std::uint8_t> data = {0x01};
  if (passive) data.push_back(0x01);
  else data.insert(data.end(), {0x00, 0x41, 0x00, 0x0b});  // at i32.const 0
  put_leb(data, bytes);
  std::vector<std::uint8_t> head;
  head.push_back(11);
  put_leb(head, data.size() + bytes);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), bytes, 0x07);
  return out;
}

// Where a module built by module_with_name carries its long name.
enum class NamePlace { Export, Import, CustomSection, FunctionName };

// One function returning 0, whose module holds `bytes` bytes of name in one place: the
// function's export name, the field name of an imported function, the contents of a custom
// section, or the function's name in the "name" section. The name is ASCII letters, which the
// compiled tier's translation keeps as they are in the C identifiers it makes of export names.
inline std::vector<std::uint8_t> module_with_name(std::uint64_t bytes, NamePlace place) {
  auto section_head = [](std::vector<std::uint8_t>& out, std::uint8_t id, std::uint64_t size) {
    out.push_back(id);
    put_leb(out, size);
  };
  auto section = [&](std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& contents) {
    section_head(out, id, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
  };
  auto leb_size = [](std::uint64_t v) {
    std::vector<std::uint8_t> b;
    put_leb(b, v);
    return b.size();
  };
  const auto fill = [bytes](std::vector<std::uint8_t>& out) {
    for (std::uint64_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>('a' + i % 26));
  };
  std::vector<std::uint8_t> out = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  out.reserve(bytes + 256);
  section(out, 1, {0x01, 0x60, 0x00, 0x01, 0x7f});  // [] -> [i32]
  const bool imported = place == NamePlace::Import;
  if (imported) {
    const std::vector<std::uint8_t> module = {0x07, 's', 'k', 'e', 'r', 'r', 'o', 'w'};
    section_head(out, 2, 1 + module.size() + leb_size(bytes) + bytes + 2);
    out.push_back(0x01);
    out.insert(out.end(), module.begin(), module.end());
    put_leb(out, bytes);
    fill(out);
    out.insert(out.end(), {0x00, 0x00});  // a function of type 0
  }
  section(out, 3, {0x01, 0x00});
  const std::uint8_t own = imported ? 1 : 0;  // the module's own function
  if (place == NamePlace::Export) {
    section_head(out, 7, 1 + leb_size(bytes) + bytes + 2);
    out.push_back(0x01);
    put_leb(out, bytes);
    fill(out);
    out.insert(out.end(), {0x00, own});
  } else {
    section(out, 7, {0x01, 0x01, 'f', 0x00, own});
  }
  section(out, 10, {0x01, 0x04, 0x00, 0x41, 0x00, 0x0b});  // i32.const 0
  if (place == NamePlace::CustomSection) {
    section_head(out, 0, 1 + 5 + bytes);
    out.insert(out.end(), {0x05, 'n', 'o', 't', 'e', 's'});
    fill(out);
  } else if (place == NamePlace::FunctionName) {
    // Subsection 1, function names: one (index, name) pair.
    const std::uint64_t names = 1 + 1 + leb_size(bytes) + bytes;
    section_head(out, 0, 5 + 1 + leb_size(names) + names);
    out.insert(out.end(), {0x04, 'n', 'a', 'm', 'e', 0x01});
    put_leb(out, names);
    out.insert(out.end(), {0x01, own});
    put_leb(out, bytes);
    fill(out);
  }
  return out;
}

struct CostlyShape {
  std::string name;
  std::vector<std::uint8_t> body;
  std::uint32_t functions;  // as many as the instruction limit (2,000,000) allows
};

inline std::vector<CostlyShape> costly_shapes() {
  return {
      // 300 functions of 1,000 nested loops: 1.5 million instructions in about 2.7 MB.
      {"nested loops", nested_loops(1000), 300},
      {"runs of loops", repeated({}, {0x03, 0x40, 0x0b}, 10'000, {}), 99},                 // loop end
      {"runs of calls", repeated({}, {0x20, 0x00, 0x10, 0x00}, 10'000, {}), 99},           // local.get 0, call 0
      {"runs of float operations", repeated({0x43, 0, 0, 0x80, 0x3f}, {0x91}, 19'997, {0x1a}), 99},  // f32.sqrt
  };
}

}  // namespace skerrow::testing
