/*
 * Keeps stored files whole and private on disk. write_file_atomic fills a temporary file beside
 * the target and renames it into place, and remove_leftover_temp_files clears away those that an
 * interrupted write left behind. The folder functions create missing folders for the owner alone
 * and narrow the modes of existing ones, while move_aside renames a file to an unused name. System
 * failures mostly come back as error codes taken from errno, so last_error must run before another
 * call can change it.
 */
#include "common/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/unique_fd.h"

namespace {

// Stored files written through "{name}.tmp-XXXXXX" rather than the ".tmp-" prefix.
constexpr const char* kSuffixTempNames[] = {"receipts.json.tmp-", "settings.json.tmp-"};

std::error_code last_error() { return {errno, std::generic_category()}; }

// write may accept only part of the bytes, so the loop goes on from what is done; a signal that
// interrupts it is no failure.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The rename is durable only once the folder's entry is on disk too; a failure here loses
// nothing that was there before, so it is not reported.
void sync_folder(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which here means the working directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool is_leftover_temp_name(const std::string& name) {
  if (name.rfind(".tmp-", 0) == 0) return true;
  for (const char* prefix : kSuffixTempNames)
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  // Parents come first, since mkdir makes one level only. The root is its own parent, and the
  // comparison keeps the recursion from repeating on it.
  if (auto parent = dir.parent_path(); parent != dir) {
    if (auto err = create_private_directories(parent)) return err;
  }
  // EEXIST is tolerated because another thread or process may have made the folder since the check
  // above; the next line then makes sure that it is a folder and not a file.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Narrows the folder and the files directly in it, but not subfolders or what they hold. It
// carries on after a failed change and returns the first such error; files that are skipped and a
// listing that breaks off are not reported.
std::error_code make_folder_private(const std::filesystem::path& dir) {
  if (auto err = create_private_directories(dir)) return err;
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return last_error();
  std::error_code err;
  struct stat st {};
  // Masking drops the group and other bits and keeps the owner's: 0755 becomes 0700, and a file
  // with 0644 becomes 0600 below.
  if (::fstat(folder.get(), &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), st.st_mode & 0700) != 0))
    err = last_error();
  std::error_code walk;
  for (std::filesystem::directory_iterator it(dir, walk), end; !walk && it != end; it.increment(walk)) {
    std::string name = it->path().filename().string();
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 077) == 0)
      continue;
    // Opened without following a link planted in its place after the check above. Only a file of
    // the user's that no other name shares is narrowed: a hard link's other name, or another
    // user's file, belongs to someone who did not ask for its mode to change.
    UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1)
      continue;
    if (::fchmod(file.get(), st.st_mode & 0700) != 0 && !err) err = last_error();
  }
  return err;
}

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const std::string& temp_prefix, mode_t mode) {
  auto dir = target.parent_path();
  // The temporary file must be in the target's folder, because a rename cannot cross file systems.
  // Readers of the target then see either the old content or the new, never a part.
  std::string temp = (dir / (temp_prefix + "XXXXXX")).string();
  // mkostemp writes the chosen name over the six X's in temp, which the rename and the clean-up
  // below depend on.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);  // O_CREAT|O_EXCL, mode 0600
  if (fd < 0) return last_error();
  std::error_code err;
  // Content and mode are settled before the rename; without the fsync, a crash could leave the
  // target's name on incomplete data.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0 || ::fchmod(fd, mode) != 0) err = last_error();
  if (::close(fd) != 0 && !err) err = last_error();
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = last_error();
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  sync_folder(dir);
  return {};
}

// Must not run while write_file_atomic is working in this folder under one of these prefixes: its
// temporary file would be removed too, and its rename would fail.
std::size_t remove_leftover_temp_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!is_leftover_temp_name(name)) continue;
    // Judges a link itself, not its target, so a link to a folder is removed as well; unlink
    // leaves the target alone.
    auto status = entry.symlink_status(ec);
    if (ec || std::filesystem::is_directory(status)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::optional<std::filesystem::path> move_aside(const std::filesystem::path& file, std::error_code& ec) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string stem = file.string() + ".unreadable-" + std::to_string(secs.count());
  std::filesystem::path target = stem;
  // rename would replace an existing target, so a taken name gets "-2", then "-3" and so on.
  // symlink_status makes a dangling link count as taken.
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(target, ec)); ++n)
    target = stem + "-" + std::to_string(n);
  ec.clear();
  std::filesystem::rename(file, target, ec);
  if (ec) return std::nullopt;
  return target;
}
