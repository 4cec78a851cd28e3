#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono;

TEST(LogLine, FormatsUtcTimeOfDay) {
  struct Case {
    std::int64_t epoch_seconds;
    const char* expected;
  } cases[] = {
      {86399, "23:59:59 hello"},
      {86400 * 20000 + 5, "00:00:05 hello"},
      {-10, "00:00:00 hello"},  // before 1970
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(system_clock::time_point(seconds(c.epoch_seconds)), "hello"), c.expected);
  }
}

TEST(Logger, RingKeepsTheLast500LinesAndCopiesShareIt) {
  Logger log;
  Logger copy = log;
  for (int i = 1; i <= 501; ++i) copy.log_line("m" + std::to_string(i));
  auto lines = log.dump();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().substr(9), "m2");
  EXPECT_EQ(lines.back().substr(9), "m501");
}

TEST(Logger, MultiLineMessageStaysOneEntry) {
  Logger log;
  log.log_line("a\nb");
  ASSERT_EQ(log.dump().size(), 1u);
  EXPECT_EQ(log.dump()[0].substr(9), "a\nb");
}
