#include "platform/main_loop_hold.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// How often a wait for a running main loop checks whether that loop has ended instead (the
// program is leaving, and the parking callback will never run).
constexpr auto kEndedCheck = std::chrono::milliseconds(100);

}  // namespace

struct MainLoopHold::Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool parked = false;  // the main loop waits inside the parking callback
  bool done = false;    // the hold has ended (or never needed the callback)
};

MainLoopHold::MainLoopHold() : gate_(std::make_shared<Gate>()) {
  GMainContext* main_context = g_main_context_default();
  if (g_main_context_acquire(main_context)) {
    owns_context_ = true;
    return;
  }
  // An idle source rather than g_main_context_invoke: invoke runs the callback on the calling
  // thread when it can own the context, and the callback would then wait for itself.
  park_ = g_idle_source_new();
  g_source_set_priority(park_, G_PRIORITY_HIGH);
  g_source_set_callback(
      park_,
      [](gpointer data) -> gboolean {
        auto& gate = **static_cast<std::shared_ptr<Gate>*>(data);
        std::unique_lock lock(gate.mu);
        if (gate.done) return G_SOURCE_REMOVE;
        gate.parked = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.done; });
        return G_SOURCE_REMOVE;
      },
      std::make_unique<std::shared_ptr<Gate>>(gate_).release(),
      [](gpointer data) { std::unique_ptr<std::shared_ptr<Gate>>(static_cast<std::shared_ptr<Gate>*>(data)); });
  g_source_attach(park_, main_context);

  std::unique_lock lock(gate_->mu);
  while (!gate_->changed.wait_for(lock, kEndedCheck, [&] { return gate_->parked; })) {
    if (g_main_context_acquire(main_context)) {
      owns_context_ = true;
      gate_->done = true;  // a main loop that runs again later passes the callback at once
      return;
    }
  }
}

MainLoopHold::~MainLoopHold() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->done = true;
  }
  gate_->changed.notify_all();
  if (park_) {
    g_source_destroy(park_);
    g_source_unref(park_);
  }
  if (owns_context_) g_main_context_release(g_main_context_default());
}

}  // namespace platform
