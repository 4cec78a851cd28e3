#pragma once
// The confetti burst: a click-through window over the monitor that holds a point, playing the
// page burst.html, closed by the page or at the latest 2.2 s later. Every end of a burst, and
// every burst that cannot start, is announced with "tolvane-burst-done".
#include <memory>
#include <string>

#include "context/app_ctx.h"
#include "shell/shell.h"

// The colour when it is "#" and 3 to 8 hex digits, else the default.
std::string burst_color(const std::string& color, const std::string& fallback);

// The page's injected state: window.__BURST__={x:..,y:..,c1:"..",c2:".."};
std::string burst_init_script(long long x, long long y, const std::string& c1, const std::string& c2);

// (cx, cy) in physical pixels of the virtual screen; the backstop waits on `clock`.
void burst(shell::Shell& shell, const Logger& log, std::shared_ptr<const TimeSource> clock, double cx, double cy, const std::string& c1, const std::string& c2);
void close_burst(shell::Shell& shell);
