#include "app/device_id.h"

#include "common/ascii.h"
#include "common/stored_file.h"
#include "common/uuid.h"
#include "common/whole_file.h"

std::string load_or_create_device_id(const std::filesystem::path& dir) {
  auto path = dir / "device_id";
  if (auto text = read_whole_file(path))
    if (auto id = trim_ascii(*text); !id.empty()) return std::string(id);
  auto id = uuid_v4();
  // Written whole or not at all: a kill mid-write must not leave a half id that a later start
  // would keep.
  (void)write_file_atomic(path, id, ".tmp-device_id-", 0600);
  return id;
}
