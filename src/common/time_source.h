#pragma once
// The time that the program's bounded waits follow: the steady clock with real sleeps, or a
// test's own clock that moves only when the code under test sleeps.
//
// The platform layer's waits (the GTK clipboard, the accessibility bus, the main-loop hold, the
// X11 desktop) stay on the real clock: they are the display's own timing, inside the services
// that tests replace with fakes. A wait whose bound is the caller's own (the paste-back's wait
// for its target to take the pasted text) follows the clock the caller hands it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class TimeSource {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TimeSource() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration span) const = 0;
  // Waits on `cv`, with `lock` held on its mutex, until `ready()` holds or this clock reaches
  // `deadline`; whether `ready()` held. A clock of its own cannot make the condition variable
  // time out, so this waits on it in short real slices and reads the clock between them; the
  // steady clock hands its deadline to the condition variable instead.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                          const std::function<bool()>& ready) const;
};

// The steady clock; one shared instance for the whole program.
std::shared_ptr<const TimeSource> steady_time();
