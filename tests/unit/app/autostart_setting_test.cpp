/*
 * Calls apply_autostart twice on a fake shell, once succeeding and once failing, and checks the
 * one log line each call leaves.
 */
#include "app/autostart_setting.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "fake_shell.h"

TEST(AutostartSetting, ApplyAutostartLogsTheOutcome) {
  FakeShell shell;
  Logger log;
  apply_autostart(shell, true, log);
  shell.autostart_error = "no autostart folder";
  apply_autostart(shell, false, log);
  EXPECT_EQ(shell.autostart_calls, (std::vector<bool>{true, false}));
  auto lines = log.dump();
  ASSERT_EQ(lines.size(), 2u);
  // Skips the nine characters before the message.
  EXPECT_EQ(lines[0].substr(9), "autostart: enabled");
  EXPECT_EQ(lines[1].substr(9), "autostart: disable failed: no autostart folder");
}
