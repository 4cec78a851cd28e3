// Trigger latency: from the second Shift release to "tolvane-open" being emitted, for a GTK
// text field that answers the copy at once. Runs the real keyboard listener, trigger, X11 and
// AT-SPI helpers and GTK clipboard against the test application selection_app, 20 triggers,
// and prints the median and the 95th percentile. Needs a display and a session bus:
//   scripts/with-display.sh build/bench/bench_trigger_latency
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/app_ctx.h"
#include "selection/hotkey.h"
#include "platform/desktop.h"
#include "platform/gtk_clipboard.h"
#include "platform/main_thread.h"
#include "shell/shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A shell with a popover that is never drawn: records when "tolvane-open" goes out.
struct TimingShell final : shell::Shell {
  std::mutex mu;
  std::condition_variable opened;
  std::vector<Clock::time_point> opens;

  bool create_window(const shell::WindowOptions&) override { return true; }
  bool has_window(const std::string& label) override { return label == "popover"; }
  void show_window(const std::string&, bool) override {}
  void hide_window(const std::string&) override {}
  void close_window(const std::string&) override {}
  void set_window_frame(const std::string&, const shell::Rect&) override {}
  void emit_to(const std::string&, const std::string&, const shell::Json&) override {}
  void emit_all(const std::string& event, const shell::Json&) override {
    if (event != "tolvane-open") return;
    auto now = Clock::now();
    std::lock_guard lock(mu);
    opens.push_back(now);
    opened.notify_all();
  }
  std::vector<shell::Monitor> monitors() override { return {}; }
  std::optional<shell::Monitor> monitor_at(double, double) override { return std::nullopt; }
  void set_tray_menu(const std::vector<shell::MenuItem>&, std::function<void(const std::string&)>) override {}
  void set_tray_item_label(const std::string&, const std::string&) override {}
  std::optional<std::string> set_autostart(bool) override { return std::nullopt; }
  void post(std::function<void()> fn) override { platform::post_to_main(std::move(fn)); }
  void quit() override {}
};

void shift_tap(Display* d, KeyCode shift, bool timed, Clock::time_point* released) {
  XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(milliseconds(30));
  if (timed) *released = Clock::now();
  XTestFakeKeyEvent(d, shift, False, CurrentTime);
  XFlush(d);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  platform::mark_main_thread();
  platform::install_gtk_clipboard();

  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::string app = argc > 1 ? argv[1] : (exe_dir / "../tests/support/selection_app/selection_app").string();
  FILE* child = popen((app + " timed").c_str(), "r");
  char line[64] = {};
  if (!child || !fgets(line, sizeof line, child)) {
    std::fprintf(stderr, "bench: cannot start %s\n", app.c_str());
    return 1;
  }

  TimingShell shell;
  AppCtx ctx;
  hotkey::spawn(shell, ctx);
  int status = 0;
  std::atomic<pid_t> app_pid{0};

  std::thread driver([&] {
    Display* d = XOpenDisplay(nullptr);
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    std::this_thread::sleep_for(milliseconds(800));  // the listener connects
    auto target = platform::frontmost_pid();
    if (target) app_pid = *target;
    std::vector<double> latencies;
    for (int i = 0; i < 20 && target; ++i) {
      platform::activate_app(*target, milliseconds(900));
      std::this_thread::sleep_for(milliseconds(150));
      std::size_t before;
      {
        std::lock_guard lock(shell.mu);
        before = shell.opens.size();
      }
      Clock::time_point released;
      shift_tap(d, shift, false, &released);
      std::this_thread::sleep_for(milliseconds(60));
      shift_tap(d, shift, true, &released);
      std::unique_lock lock(shell.mu);
      if (!shell.opened.wait_for(lock, std::chrono::seconds(3), [&] { return shell.opens.size() > before; })) {
        std::fprintf(stderr, "bench: trigger %d never opened\n", i + 1);
        continue;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(shell.opens.back() - released).count());
      lock.unlock();
      ctx.popover_open->store(false);
      std::this_thread::sleep_for(milliseconds(450));  // the next pair must not join this one
    }
    XCloseDisplay(d);
    if (latencies.size() < 20) status = 1;
    std::printf("each (ms):");
    for (double l : latencies) std::printf(" %.0f", l);
    std::printf("\n");
    if (!latencies.empty())
      std::printf("trigger latency over %zu triggers: median %.1f ms, p95 %.1f ms\n", latencies.size(),
                  percentile(latencies, 0.5), percentile(latencies, 0.95));
    platform::post_to_main([] { gtk_main_quit(); });
  });
  gtk_main();
  driver.join();
  if (app_pid > 0) kill(app_pid, SIGTERM);
  pclose(child);
  return status;
}
