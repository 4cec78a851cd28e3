#include "platform/terminal_class.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

namespace platform {

namespace {

// Terminals whose class says nothing of "terminal" and does not end in "term" (the rule below
// catches xterm, uxterm, mlterm, wezterm, gnome-terminal, xfce4-terminal, lxterminal and the like).
constexpr std::string_view kOtherTerminals[] = {
    "urxvt", "rxvt", "konsole", "alacritty", "kitty", "st", "st-256color", "terminator", "terminology",
    "termite", "tilix", "guake", "tilda", "yakuake", "sakura", "foot", "footclient", "kgx", "org.gnome.console",
    "ptyxis", "org.gnome.ptyxis", "com.raggesilver.blackbox", "contour", "zutty", "putty", "hyper", "tabby",
    "ghostty", "com.mitchellh.ghostty"};

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool names_terminal(std::string_view raw) {
  if (raw.empty()) return false;
  auto name = lowered(raw);
  if (name.find("terminal") != std::string::npos) return true;
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, "term") == 0) return true;  // xterm, mlterm, wezterm
  return std::find(std::begin(kOtherTerminals), std::end(kOtherTerminals), name) != std::end(kOtherTerminals);
}

}  // namespace

bool is_terminal_window_class(std::string_view instance, std::string_view class_name) {
  return names_terminal(instance) || names_terminal(class_name);
}

}  // namespace platform
