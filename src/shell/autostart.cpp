/*
 * Makes the text of the login entry and puts it in place or takes it away. Errors come back as
 * text in the Result, built from errno or from the error_code.
 */
#include "shell/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/paths.h"

namespace shell {

namespace {

constexpr const char* kEntryName = "tolvane.desktop";

// Quotes an Exec argument as desktop entries require: inside double quotes, `"`, `` ` ``, `$`
// and `\` take a backslash; then the value's own escaping doubles every backslash.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Second pass, over the quotes and backslashes of the first: a$b became "a\$b" and now becomes
  // "a\\$b".
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

std::optional<std::filesystem::path> autostart_dir() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "autostart";
}

std::string autostart_entry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tolvane\n"
         "Comment=Acts on the selected text\n"
         "Exec=" + exec_argument(executable.string()) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<> write_autostart(const std::filesystem::path& dir, bool enabled, const std::filesystem::path& executable) {
  const auto target = dir / kEntryName;
  if (!enabled) {
    // ENOENT means the entry was already absent, which is the state asked for.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(errno_text("cannot remove " + target.string(), errno));
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());

  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  std::string temp = (dir / ".tolvane.desktop.XXXXXX").string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(errno_text("cannot write in " + dir.string(), errno));
  const std::string text = autostart_entry(executable);
  std::size_t written = 0;
  int err = 0;
  // write may take only part of the text, so the loop goes on from what was written; EINTR just
  // repeats the call.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file with mode 0600; the entry gets the usual 0644.
  if (!err && ::fchmod(fd, 0644) != 0) err = errno;
  // Flushed before the rename, so that the new name does not come to stand for data not yet on
  // disk.
  if (!err && ::fsync(fd) != 0) err = errno;
  // Closed even after an error, and the first error is the one kept.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return fail(errno_text("cannot write " + target.string(), err));
  }
  return {};
}

}  // namespace shell
