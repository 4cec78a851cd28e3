/*
 * Turns the feed's JSON text into a Manifest or a reason to report. Version and notes come from
 * the top level; url and signature come from there or from one platform's entry. Only the shape is
 * tested here: check() parses the version, and download_and_install() tests the address scheme and
 * the signature.
 */
#include "app/update/manifest.h"

#include <nlohmann/json.hpp>

namespace updater {

namespace {

// A member of another type counts as absent, so a numeric "version" falls through to "name".
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<Manifest> parse_manifest(const std::string& text, const Platform& platform) {
  // Bad JSON yields a discarded value instead of an exception, and the object test below refuses
  // that too.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return fail("the update manifest is not a JSON object");
  Manifest manifest;
  auto version = text_member(json, "version");
  if (!version) version = text_member(json, "name");
  if (!version) return fail("the update manifest names no version");
  manifest.version = *version;
  manifest.notes = text_member(json, "notes");
  manifest.pub_date = text_member(json, "pub_date");

  const nlohmann::json* entry = &json;
  if (auto platforms = json.find("platforms"); platforms != json.end()) {
    if (!platforms->is_object()) return fail("the update manifest's platforms is not an object");
    std::string with_bundle = platform.target + "-" + platform.arch + "-" + platform.bundle_type;
    std::string plain = platform.target + "-" + platform.arch;
    // A bundle entry that exists but is not an object fails here without trying the plain name.
    auto found = platforms->find(with_bundle);
    if (found == platforms->end()) found = platforms->find(plain);
    if (found == platforms->end() || !found->is_object())
      return fail("the update manifest has no entry for " + with_bundle + " or " + plain);
    entry = &*found;
  }
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || url->empty()) return fail("the update manifest gives no package url");
  if (!signature || signature->empty()) return fail("the update manifest gives no package signature");
  manifest.url = *url;
  manifest.signature = *signature;
  return manifest;
}

}  // namespace updater
