#include "platform/clipboard_keeper.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

// How long the exiting program waits for the keeper to hold the clipboard.
constexpr int kKeeperReadyMs = 5000;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}
std::uint32_t get_u32(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void point_at_dev_null(int fd) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, fd);
  ::close(null_fd);
}

// Owns a pipe's two ends until they are closed or handed over.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  bool ok() const { return read >= 0 && write >= 0; }
};

// Starts the keeper in a session of its own (the terminal's Ctrl+C or hang-up is not for it),
// with nothing of this process's descriptors but the two pipes; its pid, or what went wrong.
Result<pid_t> spawn_keeper(const std::string& input) {
  Pipe to_keeper, from_keeper;
  if (!to_keeper.ok() || !from_keeper.ok()) return fail("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_keeper.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_keeper.write, STDOUT_FILENO);
  // The keeper may outlive this process by hours: it must not hold its standard error (a pipe
  // such as "| tee log" would never end) nor any other descriptor this process inherited or made.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string argument(kKeepClipboardArgument);
  char* argv[] = {const_cast<char*>("tolvane"), argument.data(), nullptr};
  pid_t pid = 0;
  // /proc/self/exe is this very program even when its file was replaced since it started.
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::string("could not start: ") + std::strerror(rc));
  to_keeper.close_read();
  from_keeper.close_write();
  // A keeper that died early must not kill this process with SIGPIPE.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  bool sent = write_all(to_keeper.write, input);
  sigaction(SIGPIPE, &previous, nullptr);
  to_keeper.close_write();
  if (!sent) return fail("it did not take the content");
  pollfd ready{from_keeper.read, POLLIN, 0};
  char word[6] = {};
  if (::poll(&ready, 1, kKeeperReadyMs) <= 0 || ::read(from_keeper.read, word, 5) != 5 ||
      std::string_view(word) != "ready") {
    ::kill(pid, SIGKILL);
    return fail("it did not take the clipboard");
  }
  return pid;
}

}  // namespace

std::string encode_clipboard(const ClipboardContent& content) {
  std::string out;
  if (content.text) {
    out = "T" + *content.text;
  } else if (content.image) {
    out = "I";
    put_u32(out, content.image->width);
    put_u32(out, content.image->height);
    out.append(content.image->rgba.begin(), content.image->rgba.end());
  }
  return out;
}

std::optional<ClipboardContent> decode_clipboard(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  ClipboardContent content;
  if (bytes[0] == 'T') {
    content.text = std::string(bytes.substr(1));
    return content;
  }
  if (bytes[0] != 'I' || bytes.size() < 9) return std::nullopt;
  RawImage image;
  image.width = get_u32(bytes.substr(1));
  image.height = get_u32(bytes.substr(5));
  auto pixels = bytes.substr(9);
  if (image.width == 0 || image.height == 0 || pixels.size() != std::size_t{image.width} * image.height * 4)
    return std::nullopt;
  image.rgba.assign(pixels.begin(), pixels.end());
  content.image = std::move(image);
  return content;
}

Result<std::optional<std::string>> hand_over_clipboard_at_exit() {
  auto content = owned_clipboard();
  if (!content) return std::optional<std::string>();
  GdkDisplay* display = gdk_display_get_default();
  if (display && gdk_display_supports_clipboard_persistence(display)) {
    // The manager copies every format now (SAVE_TARGETS) and serves them once this process is gone.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return std::optional<std::string>("clipboard: handed to the desktop's clipboard manager");
  }
  auto keeper = spawn_keeper(encode_clipboard(*content));
  if (!keeper) return fail("clipboard: could not keep the clipboard after exit: the keeper process " + keeper.error());
  return std::optional<std::string>("clipboard: kept by process " + std::to_string(*keeper) +
                                    " until another application takes it");
}

int run_clipboard_keeper(int argc, char** argv) {
  auto content = decode_clipboard(read_all(STDIN_FILENO));
  // The pipes go once they have served; /dev/null takes their places, so nothing opened later
  // lands on descriptor 0 or 1.
  point_at_dev_null(STDIN_FILENO);
  if (!content || !gtk_init_check(&argc, &argv)) return 1;
  own_clipboard(std::move(*content), [] { gtk_main_quit(); });
  if (!owned_clipboard()) return 1;
  gdk_display_flush(gdk_display_get_default());
  std::fputs("ready", stdout);
  std::fflush(stdout);
  point_at_dev_null(STDOUT_FILENO);
  gtk_main();
  return 0;
}

}  // namespace platform
