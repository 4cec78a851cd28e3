#pragma once
// Writing the program's stored files so that a crash, a kill or something planted in the folder
// never leaves a half-written file or writes through a link.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Creates `dir` and any missing ancestors readable by the owner alone (0700); an existing folder
// keeps its mode.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Creates `dir` like create_private_directories, then narrows it to its owner (0700) and takes
// group and other access from the user's regular files directly in it (links are not followed,
// hard-linked files and other users' files are left as they are, nothing deeper is visited): an
// earlier version, or a library that got there first (WebKit makes its data folder's parent with
// the default mode), may have left them readable by everyone.
std::error_code make_folder_private(const std::filesystem::path& dir);

// Replaces `target` so that readers see the old or the new content: a fresh temporary file
// "{temp_prefix}XXXXXX" (random suffix) beside it, opened with O_EXCL|O_NOFOLLOW so nothing
// already at that name is followed or reused, written, synced, given `mode`, then renamed onto
// the target. The temporary file is removed when any step fails.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const std::string& temp_prefix, mode_t mode);

// Temporary files of writes that a kill interrupted: names in `dir` that start with ".tmp-" or
// are "{name}.tmp-..." of a stored file the program writes that way. Removed (links are removed,
// never followed); the number removed.
std::size_t remove_leftover_temp_files(const std::filesystem::path& dir);

// Moves an unusable stored file out of the way as "{name}.unreadable-{unix seconds}" (then "-2",
// "-3", ... when taken); the new path, or nothing with `ec` set when it could not be moved.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& file, std::error_code& ec);
