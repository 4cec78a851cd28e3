/*
 * Exercises, on real files in a temporary folder, the helpers that clear away leftover temporary
 * files, make private folders, replace a file in one step and narrow the modes of an existing
 * folder. The tests plant files and links, call one helper, then compare names, bytes and mode
 * bits. Folder making, narrowing and writing return an error value, so ASSERT_FALSE there means
 * success.
 */
#include "common/stored_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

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
  // x.json.tmp-1 resembles the planted settings.json.tmp-000000 but must stay, so a sweep that
  // took any name containing .tmp- would fail here.
  for (const char* name : {"settings.json", "receipts.json", "session.enc", "notes.tmp", "x.json.tmp-1"})
    write_bytes(dir.path / name, "real");

  // Five is the four half-written files plus the link: the link itself goes, while its target is
  // checked below.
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
  // One entry in the folder means that neither write left its temporary file beside f.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(nested), std::filesystem::directory_iterator()), 1);
  // The write does not make a missing parent folder; it reports the error instead.
  EXPECT_TRUE(write_file_atomic(dir.path / "missing" / "f.json", "x", "f.json.tmp-", 0644));
}

TEST(StoredFile, AnOpenFolderOfAnEarlierVersionIsNarrowedToItsOwner) {
  TempDir dir;
  auto folder = dir.path / "data";
  auto outside = dir.path / "outside";
  write_bytes(folder / "settings.json", "{}");
  write_bytes(folder / "webkit" / "cache", "x");
  write_bytes(outside, "someone else's");
  std::filesystem::create_symlink(outside, folder / "link");
  auto hard_linked = dir.path / "hard-linked";
  write_bytes(hard_linked, "linked from elsewhere");
  std::filesystem::create_hard_link(hard_linked, folder / "hard-link");
  write_bytes(folder / "foreign", "another user's");
  // Without root the chown fails, the file remains the test's own, and the check on it is skipped
  // further down.
  const bool foreign = ::chown((folder / "foreign").c_str(), 65534, 65534) == 0;  // needs root
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  // Modes are set by chmod after everything exists, so the umask of the test run has no influence
  // on them.
  const std::vector<std::pair<std::filesystem::path, mode_t>> earlier{
      {folder, 0755}, {folder / "settings.json", 0644}, {folder / "webkit", 0755}, {outside, 0644},
      {hard_linked, 0644}, {folder / "foreign", 0644}};
  for (const auto& [path, mode] : earlier)
    ::chmod(path.c_str(), mode);

  ASSERT_FALSE(make_folder_private(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u) << "a link in the folder is not followed";
  EXPECT_EQ(mode_of(folder / "webkit"), 0755u) << "only the folder's own files are visited";
  // Both names share one inode, so narrowing hard-link inside the folder would show up here as
  // 0600.
  EXPECT_EQ(mode_of(hard_linked), 0644u) << "a hard link's other name is not the folder's to narrow";
  if (foreign) {
    EXPECT_EQ(mode_of(folder / "foreign"), 0644u) << "another user's file is theirs";
  }

  ASSERT_FALSE(make_folder_private(dir.path / "new" / "data"));
  EXPECT_EQ(mode_of(dir.path / "new" / "data"), 0700u);
}
