#pragma once
// Reading a whole file at once, for the small files the program keeps (settings, ledgers, ids,
// cached modules).
#include <filesystem>
#include <optional>
#include <string>

// The file's bytes; nothing when it is missing, a folder or cannot be read. Never throws.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
