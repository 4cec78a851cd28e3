/*
 * Checks that a name has one holder at a time and is released with its holder. The process id in
 * each name keeps concurrent test runs apart.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

using shell::SingleInstance;

TEST(SingleInstance, ASecondHolderOfTheNameIsToldToEnd) {
  const std::string name = "tolvane-test-" + std::to_string(::getpid());
  auto first = SingleInstance::acquire(name);
  ASSERT_EQ(first.outcome(), SingleInstance::Outcome::primary) << first.problem();
  // Needs first still alive, since its destruction frees the name.
  EXPECT_EQ(SingleInstance::acquire(name).outcome(), SingleInstance::Outcome::already_running);
}

TEST(SingleInstance, TheNameIsFreeAgainOnceTheHolderEnds) {
  const std::string name = "tolvane-test-free-" + std::to_string(::getpid());
  { auto first = SingleInstance::acquire(name); }
  EXPECT_EQ(SingleInstance::acquire(name).outcome(), SingleInstance::Outcome::primary);
}
