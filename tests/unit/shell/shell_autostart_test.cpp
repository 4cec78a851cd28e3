/*
 * Checks the desktop entry text, its writing and removal on disk, and the folder it belongs in.
 * The disk tests work inside a temporary directory, so the user's real autostart folder stays
 * untouched.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <fstream>

#include "file_bytes.h"
#include "temp_dir.h"

TEST(Autostart, EntryQuotesTheProgramPath) {
  // In the written file the quote and the dollar sign each follow two backslashes: one escapes the
  // character inside the quoted Exec argument, the other escapes that backslash in the desktop
  // entry string.
  EXPECT_EQ(shell::autostart_entry("/opt/My Apps/tol\"v$ane"),
            "[Desktop Entry]\nType=Application\nName=Tolvane\nComment=Acts on the selected text\n"
            "Exec=\"/opt/My Apps/tol\\\\\"v\\\\$ane\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(Autostart, WritesReplacesAndRemovesTheEntry) {
  TempDir home;
  const auto dir = home.path / "config" / "autostart";
  EXPECT_TRUE(shell::write_autostart(dir, true, "/usr/bin/old"));
  EXPECT_TRUE(shell::write_autostart(dir, true, "/usr/bin/tolvane"));
  EXPECT_EQ(read_bytes(dir / "tolvane.desktop"), shell::autostart_entry("/usr/bin/tolvane"));
  // Only the entry is left behind: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  EXPECT_TRUE(shell::write_autostart(dir, false, "/usr/bin/tolvane"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tolvane.desktop"));
  EXPECT_TRUE(shell::write_autostart(dir, false, "/usr/bin/tolvane")) << "removing twice is no error";
}

TEST(Autostart, ReportsAFolderThatCannotBeCreated) {
  TempDir home;
  std::ofstream(home.path / "file") << "x";
  // A regular file stands where a parent directory is needed, so creation fails whatever the
  // user's permissions.
  auto written = shell::write_autostart(home.path / "file" / "autostart", true, "/usr/bin/tolvane");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("autostart"), std::string::npos) << written.error();
}

TEST(Autostart, FolderFollowsXdgConfigHome) {
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/tmp/cfg");
  EXPECT_EQ(shell::autostart_dir(), std::filesystem::path("/tmp/cfg/autostart"));
  // A relative value is passed over in favour of HOME, checked only when HOME is set.
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  if (const char* home = std::getenv("HOME"); home && *home) {
    EXPECT_EQ(shell::autostart_dir(), std::filesystem::path(home) / ".config" / "autostart");
  }
}
