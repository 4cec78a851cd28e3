#pragma once
// What the pages may load and reach: the page scheme, the content security policy sent with every
// page, and how a requested URI path maps to an embedded asset.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The pages are served on their own scheme; the page bridge (commands and events) travels over
// the web view's script messages, so the page origin also stands for the bridge's origin.
inline constexpr const char* kPageScheme = "tolvane";
inline constexpr const char* kPageOrigin = "tolvane://localhost";

// The policy of every page: directives in a fixed order joined by "; ". `script_hashes` are
// 'sha256-...' sources for the inline scripts of the pages.
std::string content_security_policy(std::string_view backend_url, const std::vector<std::string>& script_hashes);

// 'sha256-<base64>' of each inline <script> (one without a src attribute) in an HTML document.
std::vector<std::string> inline_script_hashes(std::string_view html);

// The asset path for the path of a page URI: "" and "/" mean "/index.html"; a query or fragment is
// dropped. Empty when the path could climb out of the asset root ("..", a backslash, a NUL byte,
// percent escapes) or is not absolute.
std::optional<std::string> asset_path_for(std::string_view uri_path);

}  // namespace shell
