#pragma once
// Marshalling to the GTK main thread: every window and web-view call happens there.
#include <functional>
#include <future>
#include <type_traits>

namespace platform {

// Records the calling thread as the main thread; call once, before the shell starts.
void mark_main_thread();
bool on_main_thread();

// Queues fn for the main loop; returns at once, from any thread.
void post_to_main(std::function<void()> fn);

// Runs fn now when called on the main thread, else queues it.
void run_on_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result. Never call it while holding a lock
// that main-thread work may take.
template <class F>
auto call_on_main(F fn) -> std::invoke_result_t<F> {
  if (on_main_thread()) return fn();
  std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
  auto result = task.get_future();
  post_to_main([&task] { task(); });
  return result.get();
}

}  // namespace platform
