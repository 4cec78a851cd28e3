/*
 * Runs an update in three steps that share the Updater value. build_updater() validates the
 * configuration and fixes the feed address and key, check() fetches the manifest and compares
 * versions, and download_and_install() fetches, verifies, unpacks and commits the package. Both
 * downloads gather their body in memory under a size limit. The InstallGuard is the one state
 * shared with another thread: its mutex decides whether abandoning or committing comes first.
 */
#include "app/update/updater.h"

#include <curl/curl.h>

#include "app/update/package.h"
#include "app/update/version.h"
#include "common/http_request.h"

namespace updater {

namespace {

std::string user_agent(const Config& config) { return "User-Agent: tolvane-updater/" + config.current_version; }

// The search resumes after the inserted text, so a value that contains the pattern is not expanded
// again and the loop ends.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A version such as 1.2.0+5 becomes 1.2.0%2B5, since a bare plus can be read as a space in a
// query. If curl cannot allocate the result, the text goes in unescaped.
std::string url_encode(const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> encoded(curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size())),
                                                      curl_free);
  return encoded ? std::string(encoded.get()) : text;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string fill_endpoint(const std::string& endpoint, const Config& config) {
  std::string url = endpoint;
  const std::pair<const char*, std::string> variables[] = {
      {"current_version", url_encode(config.current_version)},
      {"target", config.platform.target},
      {"arch", config.platform.arch},
      {"bundle_type", config.platform.bundle_type},
  };
  for (const auto& [name, value] : variables) {
    replace_all(url, std::string("{{") + name + "}}", value);
    // Also matches an endpoint whose braces were already percent-encoded, with upper-case hex
    // digits only.
    replace_all(url, std::string("%7B%7B") + name + "%7D%7D", value);
  }
  return url;
}

Result<Updater> build_updater(const Config& config) {
  if (config.endpoint.empty()) return fail("no update feed is configured");
  if (config.public_key.empty()) return fail("no update signing key is configured");
  auto key = parse_public_key(config.public_key);
  if (!key) return fail(std::move(key).error());
  Updater updater{fill_endpoint(config.endpoint, config), *key, config};
  if (!starts_with(updater.url, "https://") && !starts_with(updater.url, "http://"))
    return fail("the update feed " + updater.url + " is not an http or https address");
  return updater;
}

// Has three outcomes: an error, an empty optional when there is nothing newer, or the update to
// install.
Result<std::optional<Update>> check(const Updater& updater) {
  http::Request request;
  request.method = "GET";
  request.url = updater.url;
  request.headers = {"Accept: application/json", user_agent(updater.config)};
  request.time_limit = updater.config.timeout;
  std::string body;
  bool too_large = false;
  auto outcome = http::perform(request, [&](long, std::string_view piece) {
    // Tested before appending, so body stays within the limit; returning false ends the transfer.
    if (body.size() + piece.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  // Comes before the sent test, because a transfer stopped by the callback may also be reported as
  // failed, which would hide the real reason.
  if (too_large) return fail("the update manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
  if (!outcome.sent) return fail(outcome.error);
  // Must precede the parsing: a 204 answer has no body, which would fail as bad JSON.
  if (outcome.status == 204) return std::optional<Update>();
  if (outcome.status < 200 || outcome.status > 299)
    return fail("the update feed answered with status " + std::to_string(outcome.status));
  auto parsed = parse_manifest(body, updater.config.platform);
  if (!parsed) return fail(std::move(parsed).error());
  auto& manifest = *parsed;
  auto offered = parse_version(manifest.version);
  if (!offered) return fail("the update manifest's version \"" + manifest.version + "\" is not a version");
  auto running = parse_version(updater.config.current_version);
  if (!running) return fail("the running version \"" + updater.config.current_version + "\" is not a version");
  // An equal or older version counts as nothing pending, so the feed cannot cause a downgrade
  // through this path.
  if (compare_versions(*offered, *running) <= 0) return std::optional<Update>();
  // Braced initialisers run left to right, so the version is copied before the manifest is moved
  // away.
  return std::optional<Update>(Update{manifest.version, std::move(manifest)});
}

Result<> download_and_install(const Updater& updater, const Update& update, const std::filesystem::path& executable,
                              InstallGuard& guard) {
  if (executable.empty()) return fail("cannot find the installed program");
  // Refused before the download: a system-wide install stays exactly as it is.
  if (auto replaceable = check_replaceable(executable); !replaceable) return replaceable;
  const std::string& url = update.manifest.url;
  bool secure_feed = starts_with(updater.url, "https://");
  // An https feed may name only https packages; an http feed may name either kind. Any other
  // scheme is refused.
  if (!starts_with(url, "https://") && (secure_feed || !starts_with(url, "http://")))
    return fail("the package address " + url + " is not allowed");

  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {"Accept: application/octet-stream", user_agent(updater.config)};
  request.time_limit = updater.config.timeout;
  std::string package;
  bool too_large = false, abandoned = false;
  // The lock covers only the flag read, so the caller can abandon during the transfer. The flag is
  // looked at when a piece arrives, so a stalled download ends by its time limit instead.
  auto outcome = http::perform(request, [&](long, std::string_view piece) {
    {
      std::lock_guard lock(guard.mu);
      abandoned = guard.abandoned;
    }
    if (abandoned) return false;
    if (package.size() + piece.size() > updater.config.max_package_bytes) {
      too_large = true;
      return false;
    }
    package.append(piece);
    return true;
  });
  // Abandonment and size come first, as both stop the transfer from inside and would otherwise
  // show up as a transport error.
  if (abandoned) return fail("the install was abandoned");
  if (too_large) return fail("the package is larger than " + std::to_string(updater.config.max_package_bytes) + " bytes");
  if (!outcome.sent) return fail(outcome.error);
  if (outcome.status < 200 || outcome.status > 299)
    return fail("Download request failed with status: " + std::to_string(outcome.status));

  // Nothing from the package is used before its signature checks out.
  if (auto verified = verify_signature(updater.key, package, update.manifest.signature); !verified) return verified;
  // The unpacked program has its own limit, kMaxProgramBytes, because a small compressed package
  // can expand a great deal.
  auto staged = StagedProgram::unpack(executable, package);
  if (!staged) return fail(std::move(staged).error());
  // Held across both the test and the commit. A caller that sets abandoned under this mutex either
  // gets in first, and nothing is replaced, or comes after and can read the final value of
  // committed. On the abandoned return, the staged file is deleted by its destructor.
  std::lock_guard lock(guard.mu);
  if (guard.abandoned) return fail("the install was abandoned");
  auto committed = staged->commit();
  guard.committed = committed.ok();
  return committed;
}

}  // namespace updater
