#include "platform/main_loop_hold.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "eventually.h"

namespace {

using namespace std::chrono_literals;

// Longer than any time limit a hold might give a busy main loop before going ahead beside it.
constexpr auto kBusyFor = 1500ms;
constexpr auto kPatience = 10s;

// Something that happened, for waiting on across threads.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool set_ = false;
};

void on_default_context(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// The program's main loop: the default context run on a thread of its own.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  ~MainLoop() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  GMainLoop* get() { return loop_; }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST(MainLoopHold, WaitsForABusyMainLoopHoweverLongItIsBusy) {
  MainLoop loop;
  std::atomic<bool> busy{false};
  Signal started, hold_taken;
  on_default_context([&] {
    busy = true;
    started.set();
    hold_taken.wait_for(kBusyFor);  // a hold taken meanwhile would end the busy spell at once
    busy = false;
  });
  ASSERT_TRUE(started.wait_for(kPatience));

  platform::MainLoopHold hold;
  bool went_ahead_beside_it = busy;
  hold_taken.set();
  EXPECT_FALSE(went_ahead_beside_it);
}

TEST(MainLoopHold, AMainLoopThatStartsDuringTheHoldWaitsForItsEnd) {
  std::atomic<bool> held{false};
  std::atomic<bool> ran_during_hold{false};
  Signal ran;
  std::atomic<bool> ran_once{false};
  std::thread starts_loop;
  {
    platform::MainLoopHold hold;
    held = true;
    on_default_context([&] {
      ran_during_hold = held.load();
      ran_once = true;
      ran.set();
    });
    starts_loop = std::thread([&] {
      while (!ran_once) g_main_context_iteration(nullptr, TRUE);
    });
    ran.wait_for(kBusyFor);  // a main loop that did not wait would run the callback now
    held = false;
  }
  EXPECT_TRUE(ran.wait_for(kPatience));
  starts_loop.join();
  EXPECT_FALSE(ran_during_hold);
}

TEST(MainLoopHold, AMainLoopThatEndsBeforeItIsParkedIsOwnedInstead) {
  MainLoop loop;
  Signal started;
  on_default_context([&] {
    started.set();
    // The program leaves its main loop once the holder has queued its parking call there, so
    // that the call never runs.
    eventually([] { return g_main_context_pending(nullptr); }, kPatience);
    g_main_loop_quit(loop.get());
  });
  ASSERT_TRUE(started.wait_for(kPatience));

  std::atomic<bool> owned{false};
  Signal taken;
  std::thread holder([&] {
    platform::MainLoopHold hold;
    owned = g_main_context_is_owner(g_main_context_default());
    taken.set();
  });
  EXPECT_TRUE(taken.wait_for(kPatience));
  holder.join();
  EXPECT_TRUE(owned);
}

}  // namespace
