#include "common/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "file_bytes.h"
#include "temp_dir.h"

// What may be planted at the name of a file the program keeps: none of it is read, none of it
// waits, and none of it ends the process. A FIFO without a writer would block both open() and
// read(); a sparse file claims 64 GiB without holding it.
TEST(WholeFile, ReadsOnlyRegularFilesWithinTheBound) {
  TempDir dir;
  const auto path = dir.path / "file";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::optional<std::string> expected;
    std::size_t bound = kWholeFileMaxBytes;
  };
  const Case cases[] = {
      {"a regular file", [&] { write_bytes(path, "hello"); }, "hello"},
      {"an empty file", [&] { write_bytes(path, ""); }, ""},
      {"a link to a regular file", [&] {
         write_bytes(dir.path / "target", "through");
         std::filesystem::create_symlink(dir.path / "target", path);
       }, "through"},
      {"nothing", [] {}, std::nullopt},
      {"a folder", [&] { std::filesystem::create_directory(path); }, std::nullopt},
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::nullopt},
      {"a sparse file of 64 GiB", [&] {
         write_bytes(path, "");
         ASSERT_EQ(::truncate(path.c_str(), off_t{64} << 30), 0);
       }, std::nullopt},
      {"a file one byte over the bound", [&] { write_bytes(path, "12345"); }, std::nullopt, 4},
      {"a file at the bound", [&] { write_bytes(path, "1234"); }, "1234", 4},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(dir.path / "target");
    c.plant();
    EXPECT_EQ(read_whole_file(path, c.bound), c.expected) << c.what;
  }
}

// A caller about to replace a file must tell "nothing there" from "there but not readable".
TEST(WholeFile, TellsAMissingFileFromOneThatCannotBeRead) {
  TempDir dir;
  const auto path = dir.path / "file";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::filesystem::path read;
    std::string expected;  // "text:..." for what was read, "none" for nothing there, else the reason
  };
  const Case cases[] = {
      {"a regular file", [&] { write_bytes(path, "hi"); }, path, "text:hi"},
      {"nothing", [] {}, path, "none"},
      {"a link to nothing", [&] { std::filesystem::create_symlink(dir.path / "gone", path); }, path, "none"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, path, "file: a folder stands at its name"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, path, "file: not a regular file"},
      {"a file over the bound", [&] { write_bytes(path, std::string(5, 'x')); }, path, "file: larger than 4 bytes"},
      {"a file where its folder should be", [&] { write_bytes(path, "x"); }, path / "inner", "inner: Not a directory"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path);
    c.plant();
    auto got = read_file_if_present(c.read, 4);
    std::string outcome = !got ? got.error() : *got ? "text:" + **got : "none";
    EXPECT_EQ(outcome, c.expected) << c.what;
  }
}
