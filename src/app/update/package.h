#pragma once
// The update package (a gzip-compressed tar holding the program file "tolvane") and the atomic
// replacement of the installed program: the new file is unpacked straight into a file beside the
// old one in the same folder (never whole in memory), given its mode, synced and renamed over it,
// so the folder holds either program whole.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace updater {

inline constexpr const char* kProgramEntry = "tolvane";
inline constexpr std::size_t kMaxProgramBytes = std::size_t{1} << 30;

// Succeeds when a new file can be created in the folder of `executable`, else the text to show.
Result<> check_replaceable(const std::filesystem::path& executable);

// A new program written and synced beside the installed one; removed again unless committed.
class StagedProgram {
 public:
  // Unpacks the package's program file beside `executable`, counting as it writes and stopping
  // past `max_bytes`: the staged program, or why there is none.
  static Result<StagedProgram> unpack(const std::filesystem::path& executable, std::string_view package,
                                      std::size_t max_bytes = kMaxProgramBytes);
  StagedProgram(StagedProgram&& other) noexcept;
  StagedProgram& operator=(StagedProgram&&) = delete;
  ~StagedProgram();

  // Renames the staged file over the installed one; the reason on failure (nothing changed).
  Result<> commit();

 private:
  StagedProgram(std::filesystem::path executable, std::filesystem::path temp)
      : executable_(std::move(executable)), temp_(std::move(temp)) {}
  std::filesystem::path executable_;
  std::filesystem::path temp_;  // empty once committed or moved from
};

}  // namespace updater
