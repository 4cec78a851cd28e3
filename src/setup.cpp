/*
 * Builds the application context at start-up: picks the data directory, reads or makes the device
 * id there, fills in paths and build constants, then opens the log and writes its first lines.
 */
#include "setup.h"

#include <fstream>
#include <sstream>

#include "build_config.h"
#include "paths.h"
#include "uuid.h"

namespace {

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string load_or_create_device_id(const std::filesystem::path& dir) {
  auto path = dir / "device_id";
  std::ifstream in(path);
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    // A missing or blank file falls through to a new id, which is written over it.
    if (auto id = trimmed(buf.str()); !id.empty()) return id;
  }
  auto id = uuid_v4();
  // A failed write is not reported; the id still serves this run.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << id;
  return id;
}

}  // namespace

SetupOutcome setup(shell::Shell&) {
  std::error_code ec;
  // With no data directory the system's temporary folder takes its place.
  auto data_dir = app_data_dir().value_or(std::filesystem::temp_directory_path(ec));
  std::filesystem::create_directories(data_dir, ec);

  auto ctx = std::make_unique<AppCtx>();
  ctx->device_id = load_or_create_device_id(data_dir);
  ctx->settings_path = data_dir / "settings.json";
  ctx->backend_url = build::backend_url;
  ctx->api_key = build::api_key;
  if (auto log_dir = app_log_dir()) init_log_file(*log_dir);

  ctx->logger.log_line(std::string("starting Tolvane 0.6.4 on ") + build::os_word + " (build " + build::build_hash +
                       " @ " + std::to_string(build::build_epoch) + ")");
  ctx->logger.log_line("backend " + ctx->backend_url);
  return {std::move(ctx), {}};
}
