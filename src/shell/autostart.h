#pragma once
// Start at login through an XDG autostart entry: a desktop file in $XDG_CONFIG_HOME/autostart
// (default ~/.config/autostart) that the session starts at login.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace shell {

// The autostart folder; empty when neither $XDG_CONFIG_HOME nor $HOME is set.
std::optional<std::filesystem::path> autostart_dir();

// The desktop entry that starts `executable` with no arguments.
std::string autostart_entry(const std::filesystem::path& executable);

// Writes the entry into `dir` (atomically: a temporary file renamed over the old one) or removes
// it; removing a missing entry is no error.
Result<> write_autostart(const std::filesystem::path& dir, bool enabled, const std::filesystem::path& executable);

}  // namespace shell
