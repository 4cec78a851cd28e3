/*
 * Runs the keyboard listener, its watchdog and the handler thread. The listener turns raw keys
 * into messages and queues them in a Channel; the handler thread takes them one by one, so a slow
 * handler does not stop the reading of keys. The watchdog compares the listener's newest event
 * with what its own connection saw and, when the listener lags, stores a request in TAP_CONTROL
 * and writes to the eventfd. The request must be stored before the wake, because the listener
 * looks at it only after leaving its wait.
 */
#include "selection/hotkey.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "common/detached_thread.h"
#include "selection/hotkey_gesture.h"
#include "selection/hotkey_watchdog.h"
#include "selection/paste_back.h"
#include "platform/desktop.h"
#include "platform/raw_keys.h"
#include "selection/trigger.h"

namespace hotkey {

namespace {

using std::chrono::milliseconds;

// 0 nothing, 1 restart requested (watchdog), 2 kill requested (debug).
std::atomic<std::uint8_t> TAP_CONTROL{0};
// Wakes the listener out of its wait ("stops its run loop"); -1 until the listener has one.
std::atomic<int> TAP_RUN_LOOP{-1};
// Milliseconds since HOTKEY_EPOCH of the listener's newest key event, or of its last start.
std::atomic<std::uint64_t> LAST_KEY_EVENT_MS{0};

// The first call fixes the epoch, whichever thread makes it; initialisation of a local static is
// thread-safe.
Clock::time_point hotkey_epoch() {
  static const Clock::time_point epoch = Clock::now();
  return epoch;
}

std::uint64_t ms_since_epoch(Clock::time_point at) {
  auto d = at - hotkey_epoch();
  // A time before the epoch becomes 0, since a negative count would turn into a huge unsigned one.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

void stop_run_loop() {
  int fd = TAP_RUN_LOOP.load(std::memory_order_acquire);
  // Before the listener has its eventfd there is no wait to interrupt; a request in TAP_CONTROL is
  // still found at the top of its next round.
  if (fd < 0) return;
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// A read takes the whole eventfd counter and resets it, so the next one fails and ends the loop.
// This relies on EFD_NONBLOCK: a blocking descriptor would hang here.
void drain_wakes(int fd) {
  std::uint64_t value;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

// A message and when the listener sent it.
struct Sent {
  TapMessage message;
  Clock::time_point at;
};

// Unbounded, many senders, one receiver.
class Channel {
 public:
  void send(TapMessage message) {
    {
      std::lock_guard lock(mu_);
      // Stamped on sending, so a trigger that waited behind a slow handler still carries the time
      // of the gesture.
      queue_.push_back({message, Clock::now()});
    }
    ready_.notify_one();
  }
  Sent receive() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and messages queued before the wait began.
    ready_.wait(lock, [this] { return !queue_.empty(); });
    auto sent = queue_.front();
    queue_.pop_front();
    return sent;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Sent> queue_;
};

// What the listener remembers between rounds: the first two flags keep the retry every 3 s from
// repeating its log line and reopening the pane, and quiet_start drops the "active" line after a
// requested restart.
struct ListenerLocals {
  bool failure_logged = false;
  bool pane_opened = false;
  bool quiet_start = false;
  std::optional<Clock::time_point> last_disable;
};

// Top of a round: a pending kill holds the listener down until a restart request arrives.
void honour_kill(const TimeSource& clock, const Logger& log, ListenerLocals& locals) {
  // The exchange consumes the request. A restart (1) needs no more work here, as the round about
  // to begin opens a new connection anyway.
  if (TAP_CONTROL.exchange(0, std::memory_order_acq_rel) != 2) return;
  log.log_line("hotkey: X11 input listener killed on request (debug)");
  // While held here the listener records no key events, so its gap grows with the user's typing
  // until the watchdog stores 1. Another kill request only logs again.
  for (;;) {
    clock.sleep_for(milliseconds(100));
    auto control = TAP_CONTROL.exchange(0, std::memory_order_acq_rel);
    if (control == 2) log.log_line("hotkey: X11 input listener killed on request (debug)");
    if (control == 1) {
      locals.quiet_start = false;
      return;
    }
  }
}

// Runs one listener connection until it is stopped or lost; returns whether it was lost.
bool run_tap(platform::RawKeyConnection& connection, int wake_fd, Channel& channel, const SharedFlag& popover_open) {
  // Fresh state for each connection: a key held across a reconnect is unknown to the tracker, so
  // its release is dropped, and half a double tap does not carry over.
  KeyTracker tracker;
  ShiftTapDetector detector;
  for (;;) {
    switch (connection.wait(wake_fd, -1)) {
      case platform::RawKeyConnection::Wait::Woken:
        drain_wakes(wake_fd);
        return false;
      case platform::RawKeyConnection::Wait::Lost:
        return true;
      case platform::RawKeyConnection::Wait::Timeout:
      case platform::RawKeyConnection::Wait::Keys:
        break;
    }
    connection.drain([&](const platform::RawKeyEvent& key) {
      auto event = tracker.feed(key);
      if (!event) return;
      auto now = Clock::now();
      // Only events the tracker passes on count as life signs; releases of ordinary keys have
      // already returned above.
      LAST_KEY_EVENT_MS.store(ms_since_epoch(now));
      if (auto message = detector.on_event(*event, now, popover_open->load(std::memory_order_acquire)))
        channel.send(*message);
    });
  }
}

[[noreturn]] void run_event_tap(Channel& channel, Platform os, SharedFlag popover_open, SharedFlag tap_active,
                               Logger log) {
  auto& clock = *os.clock;
  hotkey_epoch();
  ListenerLocals locals;
  int wake_fd = -1;
  for (;;) {
    honour_kill(clock, log, locals);
    auto connection = platform::RawKeyConnection::open();
    if (!connection) {
      tap_active->store(false, std::memory_order_release);
      if (!locals.failure_logged)
        log.log_line("hotkey: X11 input listener FAILED — the display cannot be opened or has no XInput2");
      if (!locals.pane_opened) os.desktop->open_privacy_pane("Privacy_ListenEvent");
      locals.pane_opened = locals.failure_logged = true;
      locals.quiet_start = false;
      clock.sleep_for(std::chrono::seconds(3));
      continue;
    }
    if (wake_fd < 0) {
      // Created once and kept for all later connections, so the descriptor published in
      // TAP_RUN_LOOP stays valid for other threads.
      wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd >= 0) TAP_RUN_LOOP.store(wake_fd, std::memory_order_release);
    }
    if (wake_fd < 0) {
      tap_active->store(false, std::memory_order_release);
      if (!locals.failure_logged) log.log_line("hotkey: failed to create runloop source");
      locals.failure_logged = true;
      locals.quiet_start = false;
      connection.reset();
      clock.sleep_for(std::chrono::seconds(3));
      continue;
    }
    // A stop that came while no connection ran is not meant for this one.
    drain_wakes(wake_fd);
    tap_active->store(true, std::memory_order_release);
    // The start counts as an event; otherwise the watchdog would measure the gap from the previous
    // connection and could ask for another restart at once.
    LAST_KEY_EVENT_MS.store(ms_since_epoch(Clock::now()));
    if (!locals.quiet_start) log.log_line("hotkey: X11 input listener active");
    bool lost = run_tap(*connection, wake_fd, channel, popover_open);
    connection.reset();
    // A connection that ran re-arms both, so a later failure is logged and opens the pane again.
    locals.pane_opened = locals.failure_logged = false;
    // Assumes a requested stop; the branch for a lost connection sets it back so that the recovery
    // is logged.
    locals.quiet_start = true;
    if (lost) {
      tap_active->store(false, std::memory_order_release);
      if (log_this_disable(locals.last_disable, Clock::now()))
        log.log_line("hotkey: X11 input listener lost its display connection — recreating");
      locals.quiet_start = false;
    }
    // Keeps a connection that is lost again and again from turning this into a busy loop.
    clock.sleep_for(milliseconds(300));
  }
}

// Sleeps out one watchdog period while watching the keys itself; returns how long ago the
// observer saw its newest key press (nothing when it has no connection of its own).
class KeyObserver {
 public:
  explicit KeyObserver(std::shared_ptr<const TimeSource> clock)
      : clock_(std::move(clock)), connection_(platform::RawKeyConnection::open()), last_key_(Clock::now()) {}

  std::optional<std::uint64_t> watch_for(milliseconds period) {
    auto deadline = Clock::now() + period;
    for (;;) {
      // Recomputed on each pass, so keys that end a wait early do not lengthen the period.
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      if (!connection_) {
        clock_->sleep_for(milliseconds(left));
        break;
      }
      auto result = connection_->wait(-1, static_cast<int>(left));
      if (result == platform::RawKeyConnection::Wait::Lost) {
        // The next pass finds no connection and sleeps out the rest of the period; a new one is
        // tried after the loop.
        connection_.reset();
        continue;
      }
      connection_->drain([this](const platform::RawKeyEvent& key) {
        // Presses only, because the listener does not count releases of ordinary keys: counting
        // them here would make it look behind.
        if (key.press) last_key_ = Clock::now();
      });
    }
    if (!connection_) connection_ = platform::RawKeyConnection::open();
    if (!connection_) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - last_key_).count());
  }

 private:
  std::shared_ptr<const TimeSource> clock_;
  std::unique_ptr<platform::RawKeyConnection> connection_;
  Clock::time_point last_key_;
};

[[noreturn]] void run_watchdog(std::shared_ptr<const TimeSource> clock, SharedFlag tap_active, Logger log,
                              const WatchdogReporter& report) {
  KeyObserver observer(std::move(clock));
  WatchdogState state;
  for (;;) {
    auto idle_ms = observer.watch_for(std::chrono::seconds(30));
    auto now_ms = ms_since_epoch(Clock::now());
    auto last = LAST_KEY_EVENT_MS.load();
    // The listener may store a newer time after now_ms was taken; the unsigned difference would
    // then wrap.
    std::uint64_t gap_ms = now_ms > last ? now_ms - last : 0;
    // Without an observer of its own the watchdog cannot tell a dead listener from a quiet user.
    auto step = watchdog_check(state, gap_ms, idle_ms.value_or(gap_ms));
    if (step.set_tap_active) tap_active->store(*step.set_tap_active, std::memory_order_release);
    if (step.restart) {
      // The value 1 is also what releases a listener held in honour_kill().
      TAP_CONTROL.store(1, std::memory_order_release);
      stop_run_loop();
    }
    if (step.log) log.log_line(*step.log);
    if (step.report_recovered && report) report(*step.report_recovered);
  }
}

}  // namespace

// The handler thread keeps references to `shell` and `ctx`, so both must live as long as the
// process. The channel is shared by the two threads that use it.
void spawn(shell::Shell& shell, AppCtx& ctx, WatchdogReporter report) {
  auto channel = std::make_shared<Channel>();
  spawn_detached([channel, os = ctx.os, popover_open = ctx.popover_open, tap_active = ctx.tap_active,
                  log = ctx.logger] { run_event_tap(*channel, os, popover_open, tap_active, log); });
  spawn_detached([clock = ctx.os.clock, tap_active = ctx.tap_active, log = ctx.logger, report = std::move(report)] {
    run_watchdog(clock, tap_active, log, report);
  });
  spawn_detached([channel, &shell, &ctx] {
    for (;;) {
      auto sent = channel->receive();
      switch (sent.message) {
        case TapMessage::Trigger:
          trigger_unless_capturing(shell, ctx, sent.at);
          break;
        case TapMessage::Escape:
          dismiss_on_escape(shell, ctx);
          break;
        case TapMessage::PointerOutside:
          hide_if_pointer_outside(shell, ctx);
          break;
      }
    }
  });
}

void kill_hook_debug(const Logger& log) {
  log.log_line("debug: killing the keyboard hook to test recovery");
  // Stored before the wake, so that the listener finds the request when its wait ends.
  TAP_CONTROL.store(2, std::memory_order_release);
  stop_run_loop();
}

void dismiss_on_escape(shell::Shell& shell, AppCtx& ctx) {
  // An unknown focus counts as not focused, so the popover is hidden.
  if (shell.is_window_focused("popover").value_or(false)) return;  // the page handles Escape itself
  hide_popover(shell, ctx, "Escape while another window had the focus");
}

void hide_if_pointer_outside(shell::Shell& shell, AppCtx& ctx) {
  if (!ctx.popover_open->load()) return;
  auto pointer = ctx.os.desktop->cursor_display();
  if (!pointer || !shell.has_window("popover")) return;
  // The edges count as inside. When the frame cannot be read, the popover is hidden as if the
  // pointer were outside.
  if (auto frame = shell.window_outer_frame("popover")) {
    bool inside = pointer->x >= frame->x && pointer->x <= frame->x + frame->width && pointer->y >= frame->y &&
                  pointer->y <= frame->y + frame->height;
    if (inside) return;
  }
  hide_popover(shell, ctx, "the pointer was outside it");
}

}  // namespace hotkey
