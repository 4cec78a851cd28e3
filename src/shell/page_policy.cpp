/*
 * Writes the content security policy and decides which embedded asset a requested path names.
 * Inline scripts are allowed by hash: the HTML is scanned for script elements without a src, and
 * the resulting sources are handed to the policy builder, so the hashes must be gathered before
 * the policy is built.
 */
#include "shell/page_policy.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns the 32 digest bytes into 44 characters, and EVP_EncodeBlock adds a NUL, hence 45;
  // the returned length leaves the NUL out.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters, as tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True when the attribute text of a tag names `name` as an attribute.
bool has_attribute(std::string_view attributes, std::string_view name) {
  std::string attrs = lower(attributes);
  // A match counts only as a whole name: data-src fails at its start and srcset at its end, and
  // the search goes on behind them.
  for (std::size_t at = attrs.find(name); at != std::string::npos; at = attrs.find(name, at + 1)) {
    bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attrs[at - 1]));
    std::size_t end = at + name.size();
    bool ends = end == attrs.size() || attrs[end] == '=' || std::isspace(static_cast<unsigned char>(attrs[end]));
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::string content_security_policy(std::string_view backend_url, const std::vector<std::string>& script_hashes) {
  const std::string scheme = std::string(kPageScheme) + ":";
  std::string script_src = "'self'";
  for (const auto& hash : script_hashes) script_src += " " + hash;
  const std::pair<const char*, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", script_src},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: " + scheme + " " + kPageOrigin},
      {"font-src", "'self'"},
      {"connect-src", "'self' " + scheme + " " + kPageOrigin + " " + std::string(backend_url)},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"frame-ancestors", "'none'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += std::string(name) + " " + sources;
  }
  return out;
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  // Lowering keeps the length, so offsets found here also fit the original html. The hash is taken
  // from the original, since the browser hashes the script text exactly as written.
  const std::string text = lower(html);
  std::size_t at = 0;
  while ((at = text.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = text.find('>', at);
    if (tag_end == std::string::npos) break;
    std::size_t close = text.find("</script", tag_end);
    if (close == std::string::npos) break;
    // 7 is the length of "<script". For <script>a()</script>, tag_end is 7 and close is 11, so the
    // attributes are empty and the 3 characters from 8, a(), are hashed.
    std::string_view attributes = html.substr(at + 7, tag_end - at - 7);
    if (!has_attribute(attributes, "src")) hashes.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
    at = close;
  }
  return hashes;
}

std::optional<std::string> asset_path_for(std::string_view uri_path) {
  std::string path(uri_path.substr(0, uri_path.find_first_of("?#")));
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') return std::nullopt;
  // The explicit length 3 keeps the NUL in the set. Percent signs are refused rather than decoded,
  // so %2e%2e cannot slip past the segment check below.
  if (path.find_first_of(std::string_view("\\%\0", 3)) != std::string::npos) return std::nullopt;
  std::size_t start = 1;
  // The bound includes path.size() so that a trailing slash yields an empty last segment: "/a/" is
  // refused, "/a/b.js" passes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

}  // namespace shell
