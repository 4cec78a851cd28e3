#include "shell/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "autostart-test.XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(Autostart, EntryQuotesTheProgramPath) {
  EXPECT_EQ(shell::autostart_entry("/opt/My Apps/tol\"v$ane"),
            "[Desktop Entry]\nType=Application\nName=Tolvane\nComment=Acts on the selected text\n"
            "Exec=\"/opt/My Apps/tol\\\\\"v\\\\$ane\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(Autostart, WritesReplacesAndRemovesTheEntry) {
  TempDir home;
  const auto dir = home.path / "config" / "autostart";
  EXPECT_EQ(shell::write_autostart(dir, true, "/usr/bin/old"), std::nullopt);
  EXPECT_EQ(shell::write_autostart(dir, true, "/usr/bin/tolvane"), std::nullopt);
  EXPECT_EQ(read(dir / "tolvane.desktop"), shell::autostart_entry("/usr/bin/tolvane"));
  // Only the entry is left behind: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  EXPECT_EQ(shell::write_autostart(dir, false, "/usr/bin/tolvane"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "tolvane.desktop"));
  EXPECT_EQ(shell::write_autostart(dir, false, "/usr/bin/tolvane"), std::nullopt) << "removing twice is no error";
}

TEST(Autostart, ReportsAFolderThatCannotBeCreated) {
  TempDir home;
  std::ofstream(home.path / "file") << "x";
  auto error = shell::write_autostart(home.path / "file" / "autostart", true, "/usr/bin/tolvane");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("autostart"), std::string::npos) << *error;
}

TEST(Autostart, FolderFollowsXdgConfigHome) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old_config ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(shell::autostart_dir(), std::filesystem::path("/tmp/cfg/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  if (const char* home = std::getenv("HOME"); home && *home) {
    EXPECT_EQ(shell::autostart_dir(), std::filesystem::path(home) / ".config" / "autostart");
  }
  if (old_config) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}
