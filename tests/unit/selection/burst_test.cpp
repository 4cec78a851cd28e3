#include "selection/burst.h"

#include <gtest/gtest.h>

#include <thread>

#include "eventually.h"
#include "fake_shell.h"

TEST(BurstColor, AcceptsThreeToEightHexDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"#abc", "#abc"}, {"#aabbccdd", "#aabbccdd"}, {"#12345", "#12345"}, {"#ABCDEF", "#ABCDEF"},
      {"#abcg", "#7c5cff"}, {"abcdef", "#7c5cff"}, {"#", "#7c5cff"}, {"#aabbccdde", "#7c5cff"}, {"#ab", "#7c5cff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(burst_color(in, "#7c5cff"), out) << in;
}

TEST(Burst, OpensOverTheMonitorOfThePointInLogicalUnits) {
  FakeShell shell;
  shell.screens = {{{0, 0, 1440, 900}, {0, 0, 1440, 900}, 1}, {{1440, 0, 2880, 1800}, {1440, 0, 2880, 1800}, 2}};
  Logger log;
  shell::WindowOptions old;
  old.label = "burst";
  shell.create_window(old);
  burst(shell, log, steady_time(), 2000, 300, "#abc", "nope");
  ASSERT_TRUE(shell.windows.count("burst"));
  const auto& w = shell.windows["burst"];
  EXPECT_EQ(w.init_script, "window.__BURST__={x:280,y:150,c1:\"#abc\",c2:\"#9a9aa6\"};");
  EXPECT_EQ(w.page, "burst.html");
  EXPECT_EQ(w.x, 1440);
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_TRUE(w.ignore_pointer);
  EXPECT_TRUE(shell.visible.count("burst"));
  EXPECT_TRUE(shell.events_named("tolvane-burst-done").empty());  // the old window went quietly

  // The page closes it; the backstop still announces an end 2.2 s after the start.
  close_burst(shell);
  EXPECT_FALSE(shell.windows.count("burst"));
  EXPECT_EQ(shell.events_named("tolvane-burst-done").size(), 1u);
  eventually([&] { return shell.events_named("tolvane-burst-done").size() >= 2; }, std::chrono::seconds(5));
  EXPECT_EQ(shell.events_named("tolvane-burst-done").size(), 2u);
}

// Without a monitor to draw on, or on a screen that would show the transparent window opaque
// (no compositing manager), no window is made and the page still hears of the end.
TEST(Burst, WithNowhereToDrawOnlyAnnouncesTheEnd) {
  for (bool has_monitor : {false, true}) {
    FakeShell shell;
    if (!has_monitor) shell.screens.clear();
    shell.composited = !has_monitor;
    Logger log;
    burst(shell, log, steady_time(), 10, 10, "#abc", "#abc");
    EXPECT_TRUE(shell.windows.empty()) << has_monitor;
    ASSERT_EQ(shell.events.size(), 1u) << has_monitor;
    EXPECT_EQ(shell.events[0].event, "tolvane-burst-done");
    EXPECT_EQ(shell.events[0].target, "*");
  }
}
