#include "app/device_id.h"

#include <fstream>
#include <iterator>

#include "common/ascii.h"
#include "common/uuid.h"

std::string load_or_create_device_id(const std::filesystem::path& dir) {
  auto path = dir / "device_id";
  if (std::ifstream in(path, std::ios::binary); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto id = trim_ascii(text); !in.bad() && !id.empty()) return std::string(id);
  }
  auto id = uuid_v4();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << id;
  return id;
}
