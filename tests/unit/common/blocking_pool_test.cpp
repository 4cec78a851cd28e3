#include "common/blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

// A job that waits must not hold up the next one: the first job here can only finish once the
// second has run, which a pool that ran them one after another would never allow.
TEST(BlockingPool, AWaitingJobDoesNotHoldUpTheNext) {
  std::promise<void> second_ran;
  auto second_ran_future = second_ran.get_future().share();
  std::promise<bool> first_done;
  auto first_result = first_done.get_future();

  spawn_blocking([second_ran_future, &first_done] {
    bool ok = second_ran_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    first_done.set_value(ok);
  });
  spawn_blocking([&second_ran] { second_ran.set_value(); });

  ASSERT_EQ(first_result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(first_result.get());
}

TEST(BlockingPool, AThrowingJobLeavesThePoolWorking) {
  spawn_blocking([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  auto done = ran.get_future();
  spawn_blocking([&ran] { ran.set_value(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
