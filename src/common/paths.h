#pragma once
// Where the program keeps its files on Linux.
#include <filesystem>
#include <optional>

// An XDG base directory: $variable when it holds an absolute path, else $HOME/fallback; empty
// when neither is known.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback);

// $XDG_DATA_HOME (default ~/.local/share) / app.tolvane.desktop; empty when neither is known.
std::optional<std::filesystem::path> app_data_dir();
// $XDG_STATE_HOME (default ~/.local/state) / app.tolvane.desktop / logs.
std::optional<std::filesystem::path> app_log_dir();
// $HOME/.local/share/app.tolvane.desktop: the folder of the credential files, with no fallback.
std::optional<std::filesystem::path> support_dir();
