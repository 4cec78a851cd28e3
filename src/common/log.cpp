#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

#include "common/stored_file.h"
#include "common/unique_fd.h"

namespace {

constexpr std::uintmax_t kMaxLogFileBytes = 1'000'000;

// Set once; readers on any thread see either nothing or the final path.
std::atomic<const std::filesystem::path*> log_file{nullptr};
// Set when something other than a file took the log's name and could not be replaced: from then
// on lines go to standard error and the ring only.
std::atomic<bool> file_log_off{false};
// Two threads that find the same planted entry replace it once between them.
std::mutex replace_mu;

std::error_code last_error() { return {errno, std::generic_category()}; }

// One fputs call per line, so lines of different threads do not interleave.
void write_stderr(const std::string& line) {
  std::string err = "[tolvane] " + line + "\n";
  std::fputs(err.c_str(), stderr);
}

void say_file_log_off(const std::filesystem::path& path, const std::error_code& why) {
  write_stderr(format_log_line(std::chrono::system_clock::now(),
                               "log: " + path.string() + " is not a file of the user's alone and could not be " +
                                   "replaced (" + why.message() + "); the log goes to standard error only"));
}

void say_folder_refused(const std::filesystem::path& dir, const std::string& why) {
  write_stderr(format_log_line(std::chrono::system_clock::now(),
                               "log: log folder " + dir.string() + " " + why +
                                   "; the log goes to standard error only"));
}

// Whether what `st` describes may receive the user's lines: a regular file of the user's that no
// other name shares. A link (followed, it would send the lines wherever it points), a FIFO
// (opening it could block), a folder or a socket may not; nor a hard link, whose other name can be
// anywhere, nor another user's file, which that user reads and may have left open to everyone.
bool ours_alone(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// True when the name holds something that may not receive the log (see ours_alone).
bool planted_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !ours_alone(st);
}

// Removes what was planted at the log's name (the entry itself; a link's target and a hard link's
// other names are never touched) and creates a new, empty file for the owner alone in its place.
std::error_code replace_planted(const std::filesystem::path& path) {
  std::lock_guard lock(replace_mu);
  if (!planted_at(path)) return {};  // another thread replaced it first, or nothing is there
  if (::remove(path.c_str()) != 0) return last_error();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return last_error();
  return {};
}

// The log file open for one append, or an invalid descriptor. Never opened through a link, never
// waiting on a FIFO, and kept only when it is the user's alone: checked on what was opened, so
// nothing can be swapped in between.
UniqueFd open_regular(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (fd.ok() && (::fstat(fd.get(), &st) != 0 || !ours_alone(st))) fd.reset();
  return fd;
}

void append_to_file(const std::filesystem::path& path, const std::string& line) {
  if (file_log_off.load()) return;
  UniqueFd fd = open_regular(path);
  // Something was planted there while the program ran: treated as at start-up.
  if (!fd.ok() && planted_at(path)) {
    if (auto err = replace_planted(path)) {
      if (!file_log_off.exchange(true)) say_file_log_off(path, err);
      return;
    }
    fd = open_regular(path);
  }
  if (!fd.ok()) return;
  std::string with_break = line + "\n";
  const char* p = with_break.data();
  std::size_t left = with_break.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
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

  write_stderr(line);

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
  (void)create_private_directories(dir);
  // A link to a folder is followed: users move their folders elsewhere and link them back. But a
  // folder that another user owns or may write into is somebody else's to plant files in, and is
  // neither narrowed nor written into.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    say_folder_refused(dir, st.st_uid != ::geteuid() ? "belongs to another user" : "is writable by others");
    return std::nullopt;
  }
  auto path = dir / "tolvane.log";
  if (::lstat(path.c_str(), &st) == 0) {
    if (!ours_alone(st)) {
      if (auto err = replace_planted(path)) {
        say_file_log_off(path, err);
        return std::nullopt;
      }
    } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxLogFileBytes) {
      ::unlink(path.c_str());
    }
  }
  // The log quotes what the user did: only the user may read it.
  (void)make_folder_private(dir);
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
