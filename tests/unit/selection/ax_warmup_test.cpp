#include "selection/ax_warmup.h"

#include <gtest/gtest.h>

TEST(WarmupSeen, EachApplicationOnceOwnNeverAndAllAgainAfterAReset) {
  WarmupSeen seen(100);
  EXPECT_FALSE(seen.admit(std::nullopt));
  EXPECT_FALSE(seen.admit(100));
  EXPECT_TRUE(seen.admit(7));
  EXPECT_FALSE(seen.admit(7));
  for (int pid = 1000; pid < 1256; ++pid) seen.admit(pid);  // 257 distinct applications now
  EXPECT_TRUE(seen.admit(7));  // the set was emptied at this check
  EXPECT_FALSE(seen.admit(7));
}
