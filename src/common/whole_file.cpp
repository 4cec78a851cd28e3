#include "common/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "common/unique_fd.h"

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Opened without waiting: a FIFO planted at one of the program's names would otherwise hold the
  // calling thread until some writer came.
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (!file.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file larger than the bound (a sparse file claims any size for free) is refused before a
  // buffer is made for it; one that grows past it while being read is refused as well.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string data;
  try {
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(file.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return data;
      if (static_cast<std::size_t>(n) > max_bytes - data.size()) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}
