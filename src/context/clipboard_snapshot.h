#pragma once
// What the program keeps of the user's clipboard while it borrows it: the trigger and the
// paste-back for a moment, the share panel's pre-copied link until the link is confirmed.
#include <variant>
#include <string>

#include "platform/clipboard_access.h"

struct ClipboardSnapshot {
  struct Text {
    std::string text;
  };
  struct Image {
    platform::RawImage image;
  };
  struct Nothing {};
  std::variant<Nothing, Text, Image> held;

  bool is_nothing() const { return std::holds_alternative<Nothing>(held); }
};
