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
#include <variant>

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

// Nothing pending, or the update that the feed offers.
struct Update {
  std::string version;
  Manifest manifest;
};
struct CheckOutcome {
  std::optional<Update> update;
  std::optional<std::string> error;  // the check failed
};

// Lets the caller abandon an install: from then on the download stops and nothing is replaced.
struct InstallGuard {
  std::mutex mu;
  bool abandoned = false;
  bool committed = false;  // the new program is in place
};

std::string fill_endpoint(const std::string& endpoint, const Config& config);

std::variant<Updater, std::string> build_updater(const Config& config);

CheckOutcome check(const Updater& updater);

// Downloads, verifies and unpacks the package, then replaces `executable`. Nothing on success,
// else the reason; on any failure the installed program is left as it was.
std::optional<std::string> download_and_install(const Updater& updater, const Update& update,
                                                const std::filesystem::path& executable, InstallGuard& guard);

}  // namespace updater
