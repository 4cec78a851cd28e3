/*
 * Polls the frontmost application on a detached thread and, when its process is new to the
 * seen-set, enables accessibility and starts another detached thread that queries its focused
 * element. Only the polling thread touches the set, so it needs no lock. The slow queries run
 * elsewhere, so one unresponsive application does not hold up the next poll.
 */
#include "selection/ax_warmup.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "common/detached_thread.h"
#include "platform/desktop.h"

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kSeenLimit = 256;
constexpr auto kCheckPeriod = std::chrono::seconds(2);
constexpr int kReaderTries = 20;
constexpr auto kReaderPause = milliseconds(500);

// Reads the application's focused element until it answers: the first questions are the ones
// that make a toolkit build its tree.
void wake_reader(platform::Desktop& desktop, const TimeSource& clock, std::int32_t pid) {
  // Gives up after 20 unanswered questions, about 10 s of pauses.
  for (int attempt = 0; attempt < kReaderTries; ++attempt) {
    if (desktop.app_focused_element(pid)) return;
    clock.sleep_for(kReaderPause);
  }
}

}  // namespace

bool WarmupSeen::admit(std::optional<std::int32_t> frontmost) {
  if (!frontmost || *frontmost == own_pid_) return false;
  // Checked before the insert, so the set can reach 257 entries; the next foreign pid then empties
  // it and counts as new.
  if (seen_.size() > kSeenLimit) seen_.clear();
  return seen_.insert(*frontmost).second;
}

namespace platform::imp {

void spawn_ax_enabler(const Platform& os, const Logger& log) {
  spawn_detached([desktop = os.desktop, clock = os.clock, log] {
    WarmupSeen seen(static_cast<std::int32_t>(::getpid()));
    for (bool first = true;; first = false) {
      if (!first) clock->sleep_for(kCheckPeriod);
      auto front = desktop->frontmost_pid();
      if (!seen.admit(front)) continue;
      desktop->enable_ax(*front);
      log.log_line("ax: pre-warmed accessibility for " + desktop->bundle_id_of(*front));
      spawn_detached([desktop, clock, pid = *front] { wake_reader(*desktop, *clock, pid); });
    }
  });
}

}  // namespace platform::imp
