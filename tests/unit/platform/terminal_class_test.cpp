/*
 * Checks that a window is recognised as a terminal from its instance name or its class name,
 * through one table of pairs run in a single loop.
 */
#include "platform/terminal_class.h"

#include <gtest/gtest.h>

TEST(TerminalWindowClass, RecognisesTerminalsByEitherHalf) {
  struct Case {
    const char* instance;
    const char* class_name;
    bool terminal;
  };
  // An empty instance still passes with XTerm, so one half is enough. Stellarium starts with st
  // and determinant contains term, so neither fragment alone may match.
  const Case cases[] = {
      {"xterm", "XTerm", true},
      {"gnome-terminal-server", "Gnome-terminal", true},
      {"xfce4-terminal", "Xfce4-terminal", true},
      {"urxvt", "URxvt", true},
      {"konsole", "konsole", true},
      {"Alacritty", "Alacritty", true},
      {"kitty", "kitty", true},
      {"st-256color", "st-256color", true},
      {"terminator", "Terminator", true},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", true},
      {"", "XTerm", true},
      {"mousepad", "Mousepad", false},
      {"Navigator", "firefox-esr", false},
      {"stellarium", "Stellarium", false},
      {"determinant", "Determinant-app", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::is_terminal_window_class(c.instance, c.class_name), c.terminal) << c.instance << "/" << c.class_name;
}
