#pragma once
// Reading a whole file at once, for the small files the program keeps (settings, ledgers, ids,
// cached modules).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

// Far above any file the program keeps; a file this large was not written by it.
inline constexpr std::size_t kWholeFileMaxBytes = std::size_t{256} << 20;

// The file's bytes; nothing when it is missing, is not a regular file (a folder, or a FIFO whose
// open or read would wait for a writer), holds more than max_bytes, or cannot be read. Links are
// followed. Never throws.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = kWholeFileMaxBytes);

// Like read_whole_file, but tells a file that is not there (nothing: no entry at the path, or a
// link to nothing) from one that is there and cannot be read (the reason, with the file's name),
// so that a caller about to replace the file can leave alone what it could not read.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::size_t max_bytes = kWholeFileMaxBytes);
