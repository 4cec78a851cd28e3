/*
 * Derives the program's folders from environment variables, read anew on each call. It only builds
 * paths: nothing is created or looked up on disk.
 */
#include "common/paths.h"

#include <cstdlib>

#include "build_config.h"

namespace {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the results would be relative to the working
  // directory.
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  // A relative value is ignored, as if the variable were unset.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

std::optional<std::filesystem::path> app_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / build::bundle_id;
}

std::optional<std::filesystem::path> app_log_dir() {
  auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / build::bundle_id / "logs";
}

// Does not consult XDG_DATA_HOME, so it differs from app_data_dir when that variable points
// elsewhere.
std::optional<std::filesystem::path> support_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/share" / build::bundle_id;
}
