/*
 * Opens a transparent window over one monitor to play an animation around a point, and closes it
 * after a fixed time. burst() replaces a window still open, picks the monitor, converts the point
 * to window coordinates and hands it to the page with the checked colours. A detached thread later
 * calls close_burst(). The paths that give up early send the done event themselves, so a listener
 * is not left waiting.
 */
#include "selection/burst.h"

#include <chrono>
#include <cmath>

#include "common/ascii.h"
#include "common/detached_thread.h"

namespace {
constexpr auto kBackstop = std::chrono::milliseconds(2200);
}  // namespace

std::string burst_color(const std::string& color, const std::string& fallback) {
  // The length includes the "#", so "#fff" and "#7c5cff80" both pass.
  if (color.size() < 4 || color.size() > 9 || color[0] != '#') return fallback;
  for (std::size_t i = 1; i < color.size(); ++i)
    if (!is_hex_digit(color[i])) return fallback;
  return color;
}

// The colours go between the quotes unescaped, so they must have passed burst_color() first.
std::string burst_init_script(long long x, long long y, const std::string& c1, const std::string& c2) {
  return "window.__BURST__={x:" + std::to_string(x) + ",y:" + std::to_string(y) + ",c1:\"" + c1 + "\",c2:\"" + c2 +
         "\"};";
}

void burst(shell::Shell& shell, const Logger& log, std::shared_ptr<const TimeSource> clock, double cx, double cy, const std::string& c1, const std::string& c2) {
  if (shell.has_window("burst")) shell.close_window("burst");
  // Drawn over the whole screen in a transparent window: without a compositing manager that
  // window would hide the screen behind an opaque one for as long as the burst lasts.
  if (!shell.can_show_transparency()) {
    log.log_line("burst: skipped (the screen is not composited)");
    shell.emit_all("tolvane-burst-done", nullptr);
    return;
  }
  auto monitor = shell.monitor_at(cx, cy);
  if (!monitor) {
    auto all = shell.monitors();
    if (!all.empty()) monitor = all.front();  // the shell lists the primary monitor first
  }
  if (!monitor) {
    shell.emit_all("tolvane-burst-done", nullptr);
    return;
  }
  const auto& frame = monitor->frame;
  double scale = monitor->scale > 0 ? monitor->scale : 1;
  // From physical screen pixels to the page's scaled ones: cx 2920 on a monitor at x 1920 with
  // scale 2 gives 500.
  auto x = std::llround((cx - frame.x) / scale);
  auto y = std::llround((cy - frame.y) / scale);

  shell::WindowOptions options;
  options.label = "burst";
  options.page = "burst.html";
  options.title = "Tolvane";
  options.init_script = burst_init_script(x, y, burst_color(c1, "#7c5cff"), burst_color(c2, "#9a9aa6"));
  options.x = static_cast<int>(frame.x);
  options.y = static_cast<int>(frame.y);
  options.width = static_cast<int>(frame.width / scale);
  options.height = static_cast<int>(frame.height / scale);
  options.decorations = false;
  options.transparent = true;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.resizable = false;
  options.focus = false;
  options.focusable = false;
  options.visible = false;
  options.ignore_pointer = true;  // the click-through is part of creating the window here
  if (!shell.create_window(options)) {
    log.log_line("burst: window failed (the window could not be created)");
    shell.emit_all("tolvane-burst-done", nullptr);
    return;
  }
  shell.show_window("burst", false);
  // The thread keeps a reference to the shell, which must outlive the wait; the clock is shared.
  spawn_detached([&shell, clock = std::move(clock)] {
    clock->sleep_for(kBackstop);
    close_burst(shell);
  });
}

// Works with the window already gone, and a second call sends the event again.
void close_burst(shell::Shell& shell) {
  if (shell.has_window("burst")) shell.close_window("burst");
  shell.emit_all("tolvane-burst-done", nullptr);
}
