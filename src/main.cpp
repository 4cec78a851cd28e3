// The program's entry: builds the window shell, runs setup and the event loop until the
// application ends.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/setup.h"
#include "shell/gtk_shell.h"
#include "platform/clipboard_keeper.h"
#include "platform/main_thread.h"
#include "shell/single_instance.h"
#include "update_feed.h"

namespace {

constexpr std::size_t kConfigStackSize = 0x800000;  // 8 MiB

struct ConfigJob {
  shell::ShellConfig config;
  bool failed = false;
};

void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = shell::generate_config();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    std::fprintf(stderr, "the generated context panicked during creation\n");
    job->failed = true;
  }
  return nullptr;
}

// The shell's configuration is built on a thread with a large stack of its own, and waited for.
bool build_config_on_large_stack(ConfigJob& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

// Hands the process over to the program now installed at `executable`, with the same arguments.
// Returns only when that failed.
std::string relaunch(shell::SingleInstance& instance, const std::filesystem::path& executable,
                     const std::vector<std::string>& arguments) {
  // The new program must find the name free, or it would take itself for a second start.
  instance.release();
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Nothing of this process leaks into the new one; takes effect only if the exec succeeds.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return std::strerror(errno);
}

int fail_run(const std::string& error) {
  std::fprintf(stderr, "error while running Tolvane: %s\n", error.c_str());
  return 1;
}

// A signal to end (the session ending, Ctrl+C in a terminal) ends the main loop like Quit, so
// that what the program holds on the clipboard is handed over.
gboolean quit_on_signal(gpointer shell) {
  static_cast<shell::GtkShell*>(shell)->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == platform::kKeepClipboardArgument) return platform::run_clipboard_keeper(argc, argv);
  // Kept before GTK takes its own options out: a relaunch after an update passes them all again.
  const std::vector<std::string> arguments(argv, argv + argc);
  std::error_code no_path;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", no_path);

  // A second start ends here, before it touches the display; the first shows no change.
  auto instance = shell::SingleInstance::acquire(shell::SingleInstance::default_name());
  if (instance.outcome() == shell::SingleInstance::Outcome::already_running) return 0;
  if (instance.outcome() == shell::SingleInstance::Outcome::unguarded)
    std::fprintf(stderr, "single instance: %s; running without the guard\n", instance.problem().c_str());

  if (!gtk_init_check(&argc, &argv)) return fail_run("cannot open the display");
  platform::mark_main_thread();

  ConfigJob job;
  if (!build_config_on_large_stack(job)) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 1;
  }
  if (job.failed) std::exit(101);

  const shell::WindowOptions popover = job.config.popover;
  shell::GtkShell shell(std::move(job.config));
  instance.watch();
  shell.create_window(popover);

  auto update_config = program_update_config();
  update_config.executable = executable;
  update_config.relaunch = [&instance, executable, arguments] { return relaunch(instance, executable, arguments); };
  SetupOptions options;
  options.self_update = std::make_shared<const SelfUpdateConfig>(std::move(update_config));

  auto started = setup(shell, options);
  if (!started) return fail_run(started.error());
  AppCtx& ctx = **started;
  shell.set_logger(ctx.logger);
  shell.set_invoke_handler(
      [&shell, &ctx](const shell::Invocation& call, const shell::Reply& reply) { return invoke_handler(shell, ctx, call, reply); });
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, quit_on_signal, &shell);
  shell.run();
  if (auto handed = platform::hand_over_clipboard_at_exit(); !handed)
    ctx.logger.log_line(handed.error());
  else if (handed->has_value())
    ctx.logger.log_line(**handed);
  // Detached threads (the keyboard listener, the accessibility worker, settings sync, update
  // checks) use the shell, the context and static state until the process ends, and nothing is
  // left to save: tearing those down under them could only crash on the way out.
  std::fflush(nullptr);
  std::quick_exit(0);
}
