#include "common/log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "file_bytes.h"
#include "temp_dir.h"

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

namespace {

// A log folder, and a file outside it for planted links to point at.
struct PlantedLog : ::testing::Test {
  TempDir dir;
  const std::filesystem::path logs = dir.path / "logs";
  const std::filesystem::path log = logs / "tolvane.log";
  const std::filesystem::path outside = dir.path / "outside.txt";
  void SetUp() override { write_bytes(outside, "not the log\n"); }
};

}  // namespace

// Whatever is planted at the log's name: a link is never followed, a FIFO never waited on; each is
// replaced by a new file of the user's alone, and what cannot be replaced turns the file log off.
TEST_F(PlantedLog, AtStartEachIsReplacedNeverFollowed) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool replaced;
  } cases[] = {
      {"a link to a file outside", [&] { std::filesystem::create_symlink(outside, log); }, true},
      {"a link to nothing", [&] { std::filesystem::create_symlink(dir.path / "nowhere", log); }, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, true},
      {"an empty folder", [&] { std::filesystem::create_directory(log); }, true},
      {"a folder with a file in it", [&] { write_bytes(log / "keep", "x"); }, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    c.plant();
    testing::internal::CaptureStderr();
    auto prepared = prepare_log_file(logs);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_bytes(outside), "not the log\n") << c.what;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path / "nowhere"))) << c.what;
    if (!c.replaced) {
      EXPECT_FALSE(prepared) << c.what;
      EXPECT_NE(said.find("the log goes to standard error only"), std::string::npos) << c.what << ": " << said;
      EXPECT_EQ(read_bytes(log / "keep"), "x") << c.what;
      continue;
    }
    EXPECT_EQ(prepared, log) << c.what;
    EXPECT_EQ(said, "") << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    EXPECT_EQ(st.st_size, 0) << c.what;
  }
}

// The same while the program runs: a link or a FIFO put in the file's place after start-up gets
// the next line in a new file, and the link's target is left as it was. (The log file is set
// once per process; ctest runs each test in a process of its own.)
TEST_F(PlantedLog, WhileRunningALinkOrFifoIsReplacedNeverFollowed) {
  init_log_file(logs);
  ASSERT_EQ(log_file_path(), log);
  Logger logger;
  logger.log_line("one");
  EXPECT_NE(read_bytes(log).find(" one\n"), std::string::npos);

  std::filesystem::remove(log);
  std::filesystem::create_symlink(outside, log);
  logger.log_line("two");
  EXPECT_EQ(read_bytes(outside), "not the log\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(log)));
  EXPECT_EQ(read_bytes(log).substr(9), "two\n");

  std::filesystem::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  logger.log_line("three");  // with no reader on the FIFO, a blocking open would never return
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(log)));
  EXPECT_EQ(read_bytes(log).substr(9), "three\n");
}
