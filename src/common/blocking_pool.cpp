#include "common/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Long-running jobs (a pipeline run may take minutes, a sign-in waits for the browser) must not
// starve short ones, so the pool is wide; past the cap, jobs wait for a free worker.
constexpr std::size_t kMaxWorkers = 64;
constexpr auto kKeepIdle = std::chrono::seconds(10);

struct Pool {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t workers = 0;
  std::size_t idle = 0;
};

void work(std::shared_ptr<Pool> pool) {
  std::unique_lock lock(pool->mu);
  for (;;) {
    ++pool->idle;
    bool got = pool->wake.wait_for(lock, kKeepIdle, [&] { return !pool->jobs.empty(); });
    --pool->idle;
    if (!got) {
      --pool->workers;
      return;
    }
    auto job = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
}

// Workers hold the pool too, so it outlives the static at process exit while they still run.
std::shared_ptr<Pool> the_pool() {
  static auto pool = std::make_shared<Pool>();
  return pool;
}

}  // namespace

void spawn_blocking(std::function<void()> job) {
  auto pool = the_pool();
  std::lock_guard lock(pool->mu);
  pool->jobs.push_back(std::move(job));
  if (pool->jobs.size() > pool->idle && pool->workers < kMaxWorkers) {
    ++pool->workers;
    try {
      std::thread(work, pool).detach();
    } catch (const std::system_error&) {
      --pool->workers;
      // With no worker at all the job would never run: give it back to the caller as a failure.
      if (pool->workers == 0) {
        pool->jobs.pop_back();
        throw;
      }
    }
  }
  pool->wake.notify_one();
}
