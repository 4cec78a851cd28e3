#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <atomic>
#include <mutex>

#include "common/stored_file.h"

namespace {

constexpr std::uintmax_t kMaxLogFileBytes = 1'000'000;

// Set once; readers on any thread see either nothing or the final path.
std::atomic<const std::filesystem::path*> log_file{nullptr};

void append_to_file(const std::filesystem::path& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string with_break = line + "\n";
  const char* p = with_break.data();
  std::size_t left = with_break.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

struct Logger::Ring {
  std::mutex mu;
  std::deque<std::string> lines;
};

Logger::Logger() : ring_(std::make_shared<Ring>()) {}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view message) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  long day_seconds = secs < 0 ? 0 : static_cast<long>(secs % 86400);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02ld:%02ld:%02ld ", day_seconds / 3600, day_seconds / 60 % 60,
                day_seconds % 60);
  std::string line(stamp);
  line.append(message);
  return line;
}

void Logger::log_line(std::string_view message) const {
  std::string line = format_log_line(std::chrono::system_clock::now(), message);

  // One fputs call per line, so lines of different threads do not interleave.
  std::string err = "[tolvane] " + line + "\n";
  std::fputs(err.c_str(), stderr);

  if (auto path = log_file_path(); !path.empty()) append_to_file(path, line);

  std::lock_guard lock(ring_->mu);
  if (ring_->lines.size() >= kRingLimit) ring_->lines.pop_front();
  ring_->lines.push_back(std::move(line));
}

std::vector<std::string> Logger::dump() const {
  std::lock_guard lock(ring_->mu);
  return {ring_->lines.begin(), ring_->lines.end()};
}

std::optional<std::filesystem::path> prepare_log_file(const std::filesystem::path& dir) {
  std::error_code ec;
  // The log quotes what the user did: only the user may read it.
  (void)make_folder_private(dir);
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  auto path = dir / "tolvane.log";
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxLogFileBytes) std::filesystem::remove(path, ec);
  return path;
}

void init_log_file(const std::filesystem::path& dir) {
  auto path = prepare_log_file(dir);
  if (!path) return;
  auto owned = std::make_unique<const std::filesystem::path>(*path);
  const std::filesystem::path* expected = nullptr;
  if (log_file.compare_exchange_strong(expected, owned.get())) owned.release();  // lives for the process
}

std::filesystem::path log_file_path() {
  const auto* path = log_file.load();
  return path ? *path : std::filesystem::path{};
}
