/*
 * Stages a new program file next to the installed one and swaps it in by a rename. unpack() reads
 * the archive from memory, copies the one matching entry to a temporary file and hands that file
 * to a StagedProgram, which owns it from then on. commit() gives the file up to its final name;
 * without it the destructor deletes the file. check_replaceable() tries the same kind of file
 * creation early, so a caller can refuse before it downloads anything.
 */
#include "app/update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/unique_fd.h"

namespace updater {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string system_wide_text(const std::filesystem::path& folder) {
  return "cannot write to " + folder.string() +
         " (Tolvane is installed for the whole system; update it through the system's package manager)";
}

// A read-only mount (EROFS) counts too, since the user needs the same advice there.
bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The file must share the program's folder, because rename() cannot cross file systems. For
// /opt/tolvane the pattern is /opt/.tolvane.update-XXXXXX, and mkstemp fills in the X's.
std::string temp_pattern(const std::filesystem::path& executable) {
  return (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
}

// write() may take fewer bytes than it was given, so the loop goes on with the rest. On false,
// errno still holds the cause for the caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<> check_replaceable(const std::filesystem::path& executable) {
  auto folder = executable.parent_path();
  if (::access(folder.c_str(), W_OK) != 0) return fail(system_wide_text(folder));
  std::string pattern = temp_pattern(executable);
  // access() looks at permissions only; creating a real file also catches failures such as a full
  // disk. mkstemp writes the chosen name back into pattern, which the unlink below relies on.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    if (is_permission_error(errno)) return fail(system_wide_text(folder));
    return fail("cannot write to " + folder.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  ::unlink(pattern.c_str());
  return {};
}

Result<StagedProgram> StagedProgram::unpack(const std::filesystem::path& executable, std::string_view package,
                                            std::size_t max_bytes) {
  // Read first because the new file takes over this mode at the end.
  struct stat old {};
  if (::stat(executable.c_str(), &old) != 0) return fail("cannot examine " + executable.string() + ": " + std::strerror(errno));

  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return fail("cannot read the package");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(std::string("the package is not a gzip-compressed tar: ") + archive_error_string(reader.get()));

  std::string pattern = temp_pattern(executable);
  UniqueFd fd(::mkstemp(pattern.data()));
  if (fd.get() < 0) {
    auto folder = executable.parent_path();
    if (is_permission_error(errno)) return fail(system_wide_text(folder));
    return fail("cannot write to " + folder.string() + ": " + std::strerror(errno));
  }
  StagedProgram staged(executable, pattern);  // removes the file on every failure below
  bool found = false;
  std::size_t written = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(std::string("the package is damaged: ") + archive_error_string(reader.get()));
    const char* name = archive_entry_pathname(entry);
    std::string_view path = name ? name : "";
    // Both "./tolvane" and "tolvane" match, while "bin/tolvane" does not. Other entries are
    // skipped, and no entry name is used as a path on disk.
    if (path.substr(0, 2) == "./") path.remove_prefix(2);
    if (path != kProgramEntry) continue;
    if (archive_entry_filetype(entry) != AE_IFREG) return fail("the package's program is not a regular file");
    // The scan goes on to the end of the archive after the program is found, so a duplicate or
    // later damage still fails the whole unpack.
    if (found) return fail("the package holds the program twice");
    found = true;
    char buffer[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n < 0) return fail(std::string("the package is damaged: ") + archive_error_string(reader.get()));
      if (n == 0) break;
      // Tested before the write, so the file cannot grow past the limit: with max_bytes 100 and 90
      // written, a piece of 20 fails and the 90 bytes are removed with the staged file.
      if (written + static_cast<std::size_t>(n) > max_bytes) return fail("the package's program is too large");
      if (!write_all(fd.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
        return fail("cannot write the new program: " + std::string(std::strerror(errno)));
      written += static_cast<std::size_t>(n);
    }
  }
  // Covers both a missing entry and an empty one.
  if (written == 0) return fail("the package holds no program");
  // mkstemp creates the file with mode 0600, so without the fchmod the new program could not be
  // executed. The mask drops the file type: 0100755 becomes 0755. The fsync must come before the
  // rename, or a crash could leave the program's name on incomplete data.
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0 || ::fsync(fd.get()) != 0)
    return fail("cannot write the new program: " + std::string(std::strerror(errno)));
  return staged;
}

// The source's temp_ is emptied explicitly, as a moved-from path has no guaranteed value and its
// destructor could otherwise delete the file now owned here.
StagedProgram::StagedProgram(StagedProgram&& other) noexcept
    : executable_(std::move(other.executable_)), temp_(std::exchange(other.temp_, {})) {}

StagedProgram::~StagedProgram() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<> StagedProgram::commit() {
  if (temp_.empty()) return fail("nothing staged");
  // On failure temp_ keeps its value, so the destructor still removes the staged file.
  if (::rename(temp_.c_str(), executable_.c_str()) != 0)
    return fail("cannot replace " + executable_.string() + ": " + std::strerror(errno));
  temp_.clear();
  // The rename itself is made durable, so a crash now still finds the new program.
  UniqueFd folder(::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported, because the new program is already in place.
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

}  // namespace updater
