#include "common/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>

#include "common/unique_fd.h"

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::string name = path.filename().string();
  auto refused = [&](const std::string& why) { return fail(name + ": " + why); };
  // Opened without waiting: a FIFO planted at one of the program's names would otherwise hold the
  // calling thread until some writer came.
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (!file.ok()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return refused(std::generic_category().message(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return refused(std::generic_category().message(errno));
  if (!S_ISREG(st.st_mode)) return refused(S_ISDIR(st.st_mode) ? "a folder stands at its name" : "not a regular file");
  // A file larger than the bound (a sparse file claims any size for free) is refused before a
  // buffer is made for it; one that grows past it while being read is refused as well.
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return refused(too_large);
  std::string data;
  try {
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(file.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return refused(std::generic_category().message(errno));
      if (n == 0) return std::optional<std::string>(std::move(data));
      if (static_cast<std::size_t>(n) > max_bytes - data.size()) return refused(too_large);
      data.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return refused("no memory to read it");
  }
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto read = read_file_if_present(path, max_bytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}
