#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// A uid that is not the test's: what another user's file or folder belongs to.
constexpr uid_t kOtherUser = 65534;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A log folder, and a file outside it for planted links to point at.
struct PlantedLog : ::testing::Test {
  TempDir dir;
  const std::filesystem::path logs = dir.path / "logs";
  const std::filesystem::path log = logs / "tolvane.log";
  const std::filesystem::path outside = dir.path / "outside.txt";
  void SetUp() override {
    write_bytes(outside, "not the log\n");
    ::chmod(outside.c_str(), 0644);
  }
  // Another user's file at the log's name, open to everyone. Making one needs root.
  void plant_foreign_file() {
    write_bytes(log, "someone else's\n");
    if (::chown(log.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "chown needs root";
    ::chmod(log.c_str(), 0666);
  }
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
      {"a hard link to a file outside", [&] { std::filesystem::create_hard_link(outside, log); }, true},
      {"another user's file open to everyone", [&] { plant_foreign_file(); }, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    c.plant();
    if (IsSkipped()) return;
    testing::internal::CaptureStderr();
    auto prepared = prepare_log_file(logs);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_bytes(outside), "not the log\n") << c.what;
    EXPECT_EQ(mode_of(outside), 0644u) << c.what;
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
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.what;
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
  }
}

// The folder may be a link (users move folders and link them back): it is followed and narrowed.
// But a folder of another user's, or one others may write into, is theirs to plant in: it is not
// used for the log, nothing in it is changed, and one line on standard error says why.
TEST_F(PlantedLog, AFolderOfAnotherUserOrWritableByOthersIsNotUsed) {
  const std::filesystem::path elsewhere = dir.path / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* refusal;  // nullptr: the folder is used
  } cases[] = {
      {"a link to the user's own folder",
       [&] {
         std::filesystem::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0755);
         std::filesystem::create_directory_symlink(elsewhere, logs);
       },
       nullptr},
      {"another user's folder",
       [&] {
         std::filesystem::create_directory(logs);
         ::chmod(logs.c_str(), 0755);
         if (::chown(logs.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "chown needs root";
       },
       "belongs to another user"},
      {"a link to another user's folder",
       [&] {
         std::filesystem::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0755);
         if (::chown(elsewhere.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "chown needs root";
         std::filesystem::create_directory_symlink(elsewhere, logs);
       },
       "belongs to another user"},
      {"the user's folder writable by everyone",
       [&] {
         std::filesystem::create_directory(logs);
         ::chmod(logs.c_str(), 0777);
       },
       "is writable by others"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(logs);
    std::filesystem::remove_all(elsewhere);
    c.make();
    if (IsSkipped()) return;
    const mode_t folder_mode = mode_of(std::filesystem::canonical(logs));
    write_bytes(logs / "tolvane.log", "earlier\n");
    ::chmod((logs / "tolvane.log").c_str(), 0644);
    testing::internal::CaptureStderr();
    auto prepared = prepare_log_file(logs);
    std::string said = testing::internal::GetCapturedStderr();
    if (!c.refusal) {
      EXPECT_EQ(prepared, log) << c.what;
      EXPECT_EQ(said, "") << c.what;
      EXPECT_EQ(mode_of(std::filesystem::canonical(logs)), 0700u) << c.what;
      EXPECT_EQ(mode_of(logs / "tolvane.log"), 0600u) << c.what;
      continue;
    }
    EXPECT_FALSE(prepared) << c.what;
    EXPECT_NE(said.find("log: log folder " + logs.string() + " " + c.refusal +
                        "; the log goes to standard error only"),
              std::string::npos)
        << c.what << ": " << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.what << ": " << said;
    EXPECT_EQ(mode_of(std::filesystem::canonical(logs)), folder_mode) << c.what;
    EXPECT_EQ(mode_of(logs / "tolvane.log"), 0644u) << c.what;
    EXPECT_EQ(read_bytes(logs / "tolvane.log"), "earlier\n") << c.what;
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

  std::filesystem::remove(log);
  std::filesystem::create_hard_link(outside, log);
  logger.log_line("four");
  EXPECT_EQ(read_bytes(outside), "not the log\n");
  EXPECT_EQ(read_bytes(log).substr(9), "four\n");

  std::filesystem::remove(log);
  plant_foreign_file();
  if (IsSkipped()) return;
  logger.log_line("five");
  EXPECT_EQ(read_bytes(log).substr(9), "five\n");
  EXPECT_EQ(mode_of(log), 0600u);
}
