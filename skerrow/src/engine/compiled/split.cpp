// wasm2c 1.0.32 writes one file: the header include, macros and inline helpers; the function
// type table (`static u32 func_types[N];`); one `static` declaration per function; globals,
// data and element segments and their set-up; the function definitions, each closed by a "}"
// line of its own; then the exports and the instance functions. It has no option to split
// its output itself.
#include "split.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace engine::compiled {
namespace {

constexpr std::string_view kStatic = "static ";
constexpr std::string_view kFuncTypes = "static u32 func_types[";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, char c) { return !s.empty() && s.back() == c; }

std::vector<std::string_view> lines_of(const std::string& source) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < source.size()) {
    size_t end = source.find('\n', start);
    if (end == std::string::npos) end = source.size();
    lines.emplace_back(source.data() + start, end - start);
    start = end + 1;
  }
  return lines;
}

// "static <type> w2c_<name>(": the start of a declaration or definition of a module function.
bool is_function_head(std::string_view line) {
  if (!starts_with(line, kStatic)) return false;
  const size_t paren = line.find('(');
  if (paren == std::string_view::npos) return false;
  const size_t name = line.rfind(" w2c_", paren);
  if (name == std::string_view::npos || name < kStatic.size()) return false;
  for (size_t i = name + 1; i < paren; ++i)
    if (!std::isalnum(static_cast<unsigned char>(line[i])) && line[i] != '_') return false;
  for (size_t i = kStatic.size(); i < name; ++i)
    if (line[i] == '=' || line[i] == '[') return false;
  return true;
}

struct Definition {
  size_t first, last;  // lines, the closing "}" included
  size_t bytes = 0;
  bool uses_segments = false;  // memory.init and table.init read the first part's static segments
};

void append(std::string& out, std::string_view line) {
  out.append(line.data(), line.size());
  out += '\n';
}

}  // namespace

std::vector<std::string> split_translation(const std::string& source, size_t parts) {
  const std::vector<std::string_view> lines = lines_of(source);
  size_t func_types = lines.size();
  std::vector<size_t> declarations;
  std::vector<Definition> definitions;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (func_types == lines.size() && starts_with(lines[i], kFuncTypes)) {
      func_types = i;
      continue;
    }
    if (!is_function_head(lines[i])) continue;
    size_t j = i;
    while (j < lines.size() && !ends_with(lines[j], ';') && !ends_with(lines[j], '{')) ++j;
    if (j == lines.size()) return {};
    if (ends_with(lines[j], ';')) {
      if (j != i || func_types == lines.size()) return {};
      declarations.push_back(i);
      continue;
    }
    Definition d{i, j, 0, false};
    while (d.last < lines.size() && lines[d.last] != "}") ++d.last;
    if (d.last == lines.size()) return {};
    for (size_t k = d.first; k <= d.last; ++k) {
      d.bytes += lines[k].size() + 1;
      d.uses_segments |= lines[k].find("_segment_") != std::string_view::npos;
    }
    definitions.push_back(d);
    i = d.last;
  }
  if (func_types == lines.size() || declarations.empty() || definitions.size() < 2 || parts < 2) return {};
  parts = std::min(parts, definitions.size());

  // Consecutive runs of about equal size; the first part also holds everything else.
  size_t total = 0;
  for (const Definition& d : definitions) total += d.bytes;
  std::vector<size_t> part_of_line(lines.size(), 0);
  size_t done = 0;
  for (const Definition& d : definitions) {
    const size_t part = d.uses_segments ? 0 : std::min(parts - 1, done * parts / total);
    for (size_t k = d.first; k <= d.last; ++k) part_of_line[k] = part;
    done += d.bytes;
  }
  std::vector<bool> is_head(lines.size(), false);
  for (size_t i : declarations) is_head[i] = true;
  for (const Definition& d : definitions) is_head[d.first] = true;

  std::string shared;  // what every other part starts with
  for (size_t i = 0; i < func_types; ++i) append(shared, lines[i]);
  append(shared, "extern " + std::string(lines[func_types].substr(kStatic.size())));
  for (size_t i : declarations) append(shared, lines[i].substr(kStatic.size()));

  std::vector<std::string> out(parts);
  for (size_t p = 1; p < parts; ++p) out[p] = shared;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = is_head[i] || i == func_types ? lines[i].substr(kStatic.size()) : lines[i];
    append(out[part_of_line[i]], line);
  }
  return out;
}

}  // namespace engine::compiled
