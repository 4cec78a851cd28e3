#pragma once
// Guest modules from tests/data/wasm, and text as bytes, for the sandbox tests.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace skerrow::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA) + "/wasm/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace skerrow::testing
