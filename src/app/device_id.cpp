#include "app/device_id.h"

#include <fstream>
#include <iterator>

#include "common/uuid.h"

namespace {

std::string trimmed(const std::string& text) {
  constexpr const char* blank = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string load_or_create_device_id(const std::filesystem::path& dir) {
  auto path = dir / "device_id";
  if (std::ifstream in(path, std::ios::binary); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto id = trimmed(text); !in.bad() && !id.empty()) return id;
  }
  auto id = uuid_v4();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << id;
  return id;
}
