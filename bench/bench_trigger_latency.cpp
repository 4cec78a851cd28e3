// Trigger latency: from the second Shift release to "tolvane-open" being emitted. Runs the real
// keyboard listener, trigger, X11 and AT-SPI helpers and GTK clipboard, 20 triggers per target,
// and prints the median and the 95th percentile for each: the GTK test field (selection_app, a
// word selected) and a real editor, mousepad, with a 600-line document selected whole; then where
// the time goes (the median of each step of the capture) and, against the 150 ms target, what
// holds it up when it is missed. Needs a display and a session bus:
//   scripts/with-display.sh build/bench/bench_trigger_latency [selection_app path]
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/app_ctx.h"
#include "selection/hotkey.h"
#include "selection/trigger.h"
#include "platform/desktop.h"
#include "platform/gtk_clipboard.h"
#include "platform/linux_desktop.h"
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
  void emit_to(const std::string&, const std::string&, const shell::Json&) override {}
  bool wait_until_listening(const std::string&, const std::string&, milliseconds) override { return true; }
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
  Result<> set_autostart(bool) override { return {}; }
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

constexpr double kTargetMedianMs = 150;

double median(std::vector<double> v) { return v.empty() ? 0 : percentile(std::move(v), 0.5); }

// One step of the capture, read from the phases of each trigger.
struct Step {
  const char* name;
  double CapturePhases::*field;
};
const Step kSteps[] = {
    {"focused application and element", &CapturePhases::target},
    {"clipboard snapshot", &CapturePhases::snapshot},
    {"modifier keys up", &CapturePhases::modifiers},
    {"copy keys to clipboard change", &CapturePhases::copy},
    {"clipboard settling", &CapturePhases::settle},
    {"copied text read", &CapturePhases::read},
    {"replaceable check", &CapturePhases::replaceable},
    {"selection rectangle and range", &CapturePhases::selection},
    {"clipboard restore", &CapturePhases::restore},
    {"payload preparation", &CapturePhases::prepare},
    {"popover page ready", &CapturePhases::page},
    {"popover show", &CapturePhases::show},
};

double total(const CapturePhases& p) {
  double sum = 0;
  for (const auto& step : kSteps) sum += p.*step.field;
  return sum;
}

// The median of each step, the time before the capture started (the listener seeing the
// release and handing the trigger over), and the largest steps when the target is missed.
void print_breakdown(const std::string& name, const std::vector<double>& latencies,
                     const std::vector<CapturePhases>& phases) {
  std::vector<std::pair<double, std::string>> medians;
  std::vector<double> before;
  for (std::size_t i = 0; i < latencies.size(); ++i) before.push_back(latencies[i] - total(phases[i]));
  medians.emplace_back(median(before), "key release to capture start");
  for (const auto& step : kSteps) {
    std::vector<double> values;
    for (const auto& p : phases) values.push_back(p.*step.field);
    medians.emplace_back(median(values), step.name);
  }
  std::printf("%s: median per step (ms):", name.c_str());
  for (const auto& [ms, step] : medians) std::printf(" %s %.1f;", step.c_str(), ms);
  std::printf("\n");
  double overall = median(latencies);
  if (overall <= kTargetMedianMs) {
    std::printf("%s: target median <= %.0f ms: met (%.1f ms)\n", name.c_str(), kTargetMedianMs, overall);
    return;
  }
  std::sort(medians.rbegin(), medians.rend());
  std::printf("%s: target median <= %.0f ms: missed by %.1f ms; the largest steps: %s %.1f ms, %s %.1f ms, %s %.1f ms\n",
              name.c_str(), kTargetMedianMs, overall - kTargetMedianMs, medians[0].second.c_str(), medians[0].first,
              medians[1].second.c_str(), medians[1].first, medians[2].second.c_str(), medians[2].first);
}

struct Target {
  std::string name;
  std::vector<std::string> argv;
  bool select_all = false;  // Ctrl+A once the window is up
};

std::optional<pid_t> start(const Target& target) {
  std::vector<char*> argv;
  for (const auto& a : target.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

void key_chord(Display* d, KeySym modifier, KeySym key) {
  KeyCode m = XKeysymToKeycode(d, modifier), k = XKeysymToKeycode(d, key);
  XTestFakeKeyEvent(d, m, True, CurrentTime);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XTestFakeKeyEvent(d, m, False, CurrentTime);
  XFlush(d);
}

// 20 triggers against one target; false when the target did not come up or a trigger was lost.
bool measure(const Target& target, TimingShell& shell, AppCtx& ctx) {
  auto pid = start(target);
  if (!pid) {
    std::printf("%s: cannot start %s\n", target.name.c_str(), target.argv[0].c_str());
    return false;
  }
  Display* d = XOpenDisplay(nullptr);
  KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ctx.os.desktop->frontmost_pid() != *pid && Clock::now() < deadline) {
    ctx.os.desktop->activate_app(*pid, milliseconds(200));
    std::this_thread::sleep_for(milliseconds(100));
  }
  bool up = ctx.os.desktop->frontmost_pid() == *pid;
  if (up && target.select_all) {
    std::this_thread::sleep_for(milliseconds(500));  // the document is laid out
    key_chord(d, XK_Control_L, XK_a);
  }
  std::vector<double> latencies;
  std::vector<CapturePhases> phases;
  for (int i = 0; i < 20 && up; ++i) {
    ctx.os.desktop->activate_app(*pid, milliseconds(900));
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
    if (!shell.opened.wait_for(lock, std::chrono::seconds(5), [&] { return shell.opens.size() > before; })) {
      std::fprintf(stderr, "bench: %s: trigger %d never opened\n", target.name.c_str(), i + 1);
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(shell.opens.back() - released).count());
    phases.push_back(hotkey::last_capture_phases());
    lock.unlock();
    ctx.popover_open->store(false);
    std::this_thread::sleep_for(milliseconds(450));  // the next pair must not join this one
  }
  XCloseDisplay(d);
  kill(*pid, SIGTERM);
  waitpid(*pid, nullptr, 0);
  std::printf("%s, each (ms):", target.name.c_str());
  for (double l : latencies) std::printf(" %.0f", l);
  std::printf("\n");
  if (!latencies.empty()) {
    std::printf("%s: trigger latency over %zu triggers: median %.1f ms, p95 %.1f ms\n", target.name.c_str(),
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95));
    // The first capture in an application finds its focused element by walking its accessible
    // tree; later ones ask the element found last whether it still has the focus.
    std::printf("%s: first trigger %.1f ms (its step \"focused application and element\" %.1f ms)\n",
                target.name.c_str(), latencies.front(), phases.front().target);
    print_breakdown(target.name, latencies, phases);
  } else {
    std::printf("%s: no trigger opened\n", target.name.c_str());
  }
  std::fflush(stdout);
  return latencies.size() == 20;
}

// A document of 600 lines with non-ASCII text, in the temporary folder.
std::string write_document() {
  auto path = std::filesystem::temp_directory_path() / ("tolvane-bench-" + std::to_string(::getpid()) + ".txt");
  std::ofstream out(path);
  for (int i = 1; i <= 600; ++i)
    out << "Line " << i << ": the quick brown fox jumps over the lazy dog — grüße, 世界, naïve café.\n";
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  platform::mark_main_thread();

  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::string app = argc > 1 ? argv[1] : (exe_dir / "../tests/support/selection_app/selection_app").string();
  std::string document = write_document();
  std::vector<Target> targets = {
      {"GTK test field", {app, "timed"}, false},
      {"mousepad", {"mousepad", "--disable-server", document}, true},
  };

  TimingShell shell;
  AppCtx ctx;
  ctx.os.clipboard = platform::install_gtk_clipboard();
  ctx.os.desktop = platform::linux_desktop();
  hotkey::spawn(shell, ctx, nullptr);
  int status = 0;
  std::thread driver([&] {
    std::this_thread::sleep_for(milliseconds(800));  // the listener connects
    for (const auto& target : targets)
      if (!measure(target, shell, ctx)) status = 1;
    platform::post_to_main([] { gtk_main_quit(); });
  });
  gtk_main();
  driver.join();
  std::filesystem::remove(document);
  return status;
}
