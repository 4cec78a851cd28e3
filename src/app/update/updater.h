#pragma once
// The self-update component: asks the signed update feed for a newer version, downloads its
// package, checks the signature against the configured key and replaces the installed program.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/update/manifest.h"
#include "app/update/signature.h"

namespace updater {

inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{256} << 20;

struct Config {
  std::string endpoint;    // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
  std::string public_key;  // base64 of the minisign public key file
  std::chrono::milliseconds timeout{30000};  // for each request as a whole
  std::string current_version;
  Platform platform{"linux", "x86_64", "tar.gz"};
  std::size_t max_package_bytes = kMaxPackageBytes;
};

struct Updater {
  std::string url;  // the endpoint with its variables filled in
  PublicKey key;
  Config config;
};

struct Update {
  std::string version;
  Manifest manifest;
};

// Lets the caller abandon an install: from then on the download stops and nothing is replaced.
struct InstallGuard {
  std::mutex mu;
  bool abandoned = false;
  bool committed = false;  // the new program is in place
};

std::string fill_endpoint(const std::string& endpoint, const Config& config);

Result<Updater> build_updater(const Config& config);

// Nothing pending, or the update that the feed offers; an error when the check failed.
Result<std::optional<Update>> check(const Updater& updater);

// Downloads, verifies and unpacks the package, then replaces `executable`; on any failure the
// installed program is left as it was.
Result<> download_and_install(const Updater& updater, const Update& update, const std::filesystem::path& executable,
                              InstallGuard& guard);

}  // namespace updater
