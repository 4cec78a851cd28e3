#include "common/stored_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "file_bytes.h"
#include "temp_dir.h"

TEST(StoredFile, LeftoverTemporaryFilesOfKilledWritesAreRemoved) {
  TempDir dir;
  auto victim = dir.path / "outside" / "victim";
  write_bytes(victim, "keep");
  for (const char* name : {".tmp-session.enc-4242", ".tmp-secrets.salt-a1B2c3", "receipts.json.tmp-Zx81pQ",
                           "settings.json.tmp-000000"})
    write_bytes(dir.path / name, "half");
  std::filesystem::create_symlink(victim, dir.path / ".tmp-session.enc-99");
  for (const char* name : {"settings.json", "receipts.json", "session.enc", "notes.tmp", "x.json.tmp-1"})
    write_bytes(dir.path / name, "real");

  EXPECT_EQ(remove_leftover_temp_files(dir.path), 5u);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"outside", "settings.json", "receipts.json", "session.enc", "notes.tmp",
                                         "x.json.tmp-1"}));
  EXPECT_EQ(read_bytes(victim), "keep");
  EXPECT_EQ(remove_leftover_temp_files(dir.path / "missing"), 0u);
}

TEST(StoredFile, PrivateFoldersAndAtomicReplacement) {
  TempDir dir;
  auto nested = dir.path / "a" / "b";
  ASSERT_FALSE(create_private_directories(nested));
  struct stat st {};
  for (const auto& folder : {dir.path / "a", nested}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_FALSE(write_file_atomic(nested / "f.json", "one", "f.json.tmp-", 0644));
  ASSERT_FALSE(write_file_atomic(nested / "f.json", "two", "f.json.tmp-", 0644));
  EXPECT_EQ(read_bytes(nested / "f.json"), "two");
  ASSERT_EQ(::stat((nested / "f.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(nested), std::filesystem::directory_iterator()), 1);
  EXPECT_TRUE(write_file_atomic(dir.path / "missing" / "f.json", "x", "f.json.tmp-", 0644));
}
