#include "app/device_id.h"

#include <fstream>

#include "common/ascii.h"
#include "common/uuid.h"
#include "common/whole_file.h"

std::string load_or_create_device_id(const std::filesystem::path& dir) {
  auto path = dir / "device_id";
  if (auto text = read_whole_file(path))
    if (auto id = trim_ascii(*text); !id.empty()) return std::string(id);
  auto id = uuid_v4();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << id;
  return id;
}
