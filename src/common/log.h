#pragma once
// The program's one log: every line goes to standard error, to tolvane.log and to an
// in-memory ring of the most recent lines, which feeds the diagnostics. The file is only ever a
// regular file of the user's that no other name shares: a link, hard link, FIFO, another user's
// file or anything else found at its name is replaced by a new 0600 file (what a link leads to is
// left alone); when that fails, the file log is off and one line on standard error says so.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Logger {
 public:
  static constexpr std::size_t kRingLimit = 500;

  Logger();  // an empty ring; copies share it

  void log_line(std::string_view message) const;
  std::vector<std::string> dump() const;  // oldest first

 private:
  struct Ring;
  std::shared_ptr<Ring> ring_;
};

// "HH:MM:SS " + message, with the UTC time of day of `when`.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view message);

// Creates `dir`, deletes its tolvane.log when larger than 1,000,000 bytes and replaces anything
// there that is not a regular file of the user's alone; the file's path, or nothing when the
// directory cannot be made, belongs to another user or is writable by others (one line on standard
// error says so), or a planted entry cannot be replaced.
std::optional<std::filesystem::path> prepare_log_file(const std::filesystem::path& dir);

// Prepares the log file in `dir` at start-up: creates the directory, deletes a file larger than
// 1,000,000 bytes and remembers the path. Lines are written to a file only after this.
void init_log_file(const std::filesystem::path& dir);

// The path recorded by init_log_file, empty before.
std::filesystem::path log_file_path();
