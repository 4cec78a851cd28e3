#include "cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace engine::compiled {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = "lock";
// A build folder without its lock file is a program's that died between making the folder and
// locking it (or an older version's): old enough, nobody is using it.
constexpr auto kUnlockedFolderAge = std::chrono::minutes(10);
// A digest file holds 64 hexadecimal characters.
constexpr uint64_t kDigestBytes = 64;
// A failed build's record holds its bounds and one line of the compiler's words.
constexpr uint64_t kMostFailureBytes = 4096;

std::string failure_name(const std::string& key) { return key + ".failed"; }

}  // namespace

std::string default_cache_dir() {
  if (const char* d = std::getenv("SKERROW_CODE_CACHE"); d && *d) {
    // Not made absolute: the folder would then depend on where the program was started from,
    // and code could be cached, and later loaded, from wherever that was. The builds' statuses
    // say it too, but the user who set it hears of it once, at once.
    static std::atomic<bool> told{false};
    if (*d != '/' && !told.exchange(true))
      std::fprintf(stderr, "skerrow: SKERROW_CODE_CACHE=%s is not an absolute path: compiled code is not cached\n", d);
    return d;
  }
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return std::string(x) + "/skerrow/code";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.cache/skerrow/code";
  return "";
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? t : "/tmp";
}

std::string check_cache_folder(const std::string& dir) {
  if (dir.empty()) return "no cache folder";
  if (dir[0] != '/') return "cache folder " + dir + " is not an absolute path";
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  // mkdir's mode is only narrowed by the umask: the folder is never open to others, not even
  // between its making and a chmod.
  mkdir(dir.c_str(), 0700);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return "cache folder " + dir + " cannot be created";
  if (!S_ISDIR(st.st_mode)) return "cache folder " + dir + " is not a folder";
  if (st.st_uid != geteuid()) return "cache folder " + dir + " belongs to another user";
  if (st.st_mode & 022) return "cache folder " + dir + " is writable by others";
  if ((st.st_mode & 077) && chmod(dir.c_str(), 0700) != 0) return "cache folder " + dir + " cannot be made private";
  return "";
}

bool read_private_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* out) {
  // Not blocking: opening a pipe for reading would wait for a writer that never comes. The type
  // and size are checked on what was opened, so nothing can be swapped in between.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022) &&
            static_cast<uint64_t>(st.st_size) <= max_bytes;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < out->size()) {
      const ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n <= 0) ok = false;
      else got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

bool write_build_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  return !out.fail();
}

bool write_private_file(const std::string& dir, const std::string& name, const void* data, size_t size) {
  std::string tmp = dir + "/.tmp-XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = close(fd) == 0 && ok;  // a full disk may only show at close
  ok = ok && rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

Cached read_cached(const std::string& dir, const std::string& key, std::vector<uint8_t>* so) {
  const std::string so_path = dir + "/" + key + ".so";
  std::vector<uint8_t> digest;
  const bool have_so = read_private_file(so_path, kMostCodeBytes, so);
  const bool have_digest = read_private_file(so_path + ".sha256", kDigestBytes, &digest);
  if (have_so && have_digest && std::string(digest.begin(), digest.end()) == sha256_hex(so->data(), so->size()))
    return Cached::Found;
  struct stat st;
  if (!have_so && !have_digest && lstat(so_path.c_str(), &st) != 0 && errno == ENOENT &&
      lstat((so_path + ".sha256").c_str(), &st) != 0 && errno == ENOENT)
    return Cached::Missing;
  drop_cached(dir, key);
  return Cached::Refused;
}

void drop_kept(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  // Only a folder is not unlinked; the cache folder is the program's, and nothing of anyone's
  // belongs under its names.
  if (unlink(path.c_str()) != 0 && errno == EISDIR) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

void drop_cached(const std::string& dir, const std::string& key) {
  drop_kept(dir, key + ".so");
  drop_kept(dir, key + ".so.sha256");
}

bool read_kept(const std::string& dir, const std::string& name, uint64_t max_bytes, std::string* text) {
  std::vector<uint8_t> bytes;
  if (read_private_file(dir + "/" + name, max_bytes, &bytes)) {
    text->assign(bytes.begin(), bytes.end());
    return true;
  }
  struct stat st;
  if (lstat((dir + "/" + name).c_str(), &st) == 0 || errno != ENOENT) drop_kept(dir, name);
  return false;
}

std::optional<std::string> read_failed(const std::string& dir, const std::string& key, const std::string& bounds) {
  std::string text;
  if (!read_kept(dir, failure_name(key), kMostFailureBytes, &text)) return std::nullopt;
  const std::string head = bounds + "\n";
  if (text.compare(0, head.size(), head) != 0) return std::nullopt;
  std::string why = text.substr(head.size());
  why = why.substr(0, why.find('\n'));
  if (why.empty()) return std::nullopt;
  return why;
}

void store_failed(const std::string& dir, const std::string& key, const std::string& bounds, const std::string& why) {
  std::string text = bounds + "\n" + why.substr(0, why.find('\n'));
  text = text.substr(0, kMostFailureBytes - 1) + "\n";
  write_private_file(dir, failure_name(key), text.data(), text.size());
}

void drop_failed(const std::string& dir, const std::string& key) { drop_kept(dir, failure_name(key)); }

bool store_cached(const std::string& dir, const std::string& key, const std::vector<uint8_t>& so) {
  const std::string digest = sha256_hex(so.data(), so.size());
  // The digest goes last: without it the object is never taken.
  if (write_private_file(dir, key + ".so", so.data(), so.size()) &&
      write_private_file(dir, key + ".so.sha256", digest.data(), digest.size()))
    return true;
  drop_cached(dir, key);
  return false;
}

namespace {

// The folder's lock file, locked before it has its name: another program clearing abandoned
// folders would otherwise find it free between its making and its locking, and remove the
// folder of a build about to start. Where the file system cannot make a nameless file, it is
// made and then locked.
int make_locked_file(const std::string& folder) {
  const std::string path = folder + "/" + kLockName;
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return fd;
    close(fd);
  }
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<BuildFolder> BuildFolder::make(const std::string& parent, const std::string& prefix) {
  std::string path = parent + "/" + prefix + "XXXXXX";
  if (!mkdtemp(path.data())) return nullptr;
  const int fd = make_locked_file(path);
  if (fd < 0) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return nullptr;
  }
  return std::unique_ptr<BuildFolder>(new BuildFolder(std::move(path), fd));
}

BuildFolder::~BuildFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  close(lock_fd_);
}

void remove_abandoned_build_folders(const std::string& parent, const std::string& prefix) {
  static std::mutex mu;
  static auto* done = new std::set<std::string>();  // never destroyed: builds may run at exit
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!done->insert(parent + "/" + prefix).second) return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.size() != prefix.size() + 6) continue;
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    bool abandoned = false;
    const int fd = open((it->path() / kLockName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // The lock is the owner's while its build runs, and the kernel drops it when it dies.
      abandoned = flock(fd, LOCK_EX | LOCK_NB) == 0;
      close(fd);
    } else {
      const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
      abandoned = errno == ENOENT && age > kUnlockedFolderAge;
    }
    std::error_code ignored;
    if (abandoned) fs::remove_all(it->path(), ignored);
  }
}

}  // namespace engine::compiled
