/*
 * Pins down the page policy as exact strings: the content security policy header, the hashes that
 * let inline scripts run under it, and the mapping from request paths to asset paths. A path that
 * is refused maps to nullopt rather than to a cleaned-up version.
 */
#include "shell/page_policy.h"

#include <gtest/gtest.h>

using shell::asset_path_for;
using shell::content_security_policy;
using shell::inline_script_hashes;

TEST(PagePolicy, PolicyListsEveryDirectiveInOrder) {
  EXPECT_EQ(content_security_policy("https://api.example.test", {"'sha256-abc='"}),
            "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: tolvane: tolvane://localhost; font-src 'self'; "
            "connect-src 'self' tolvane: tolvane://localhost https://api.example.test; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'none'");
}

TEST(PagePolicy, HashesOnlyInlineScripts) {
  const std::string html =
      "<html><head><SCRIPT type=\"text/javascript\">window.x = 1;</SCRIPT>"
      "<script src=\"app.js\"></script><script data-src=\"x\"></script></head></html>";
  // Two hashes come from three scripts, in document order: the uppercase tag counts, src=app.js
  // excludes its script, and data-src does not pass for src.
  EXPECT_EQ(inline_script_hashes(html),
            (std::vector<std::string>{"'sha256-U1BU0BfAhaBREBgsEDDctSYokOF3U7hQUIj6mrtukfw='",
                                      "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"}));
  EXPECT_TRUE(inline_script_hashes("<p>no scripts</p><script>unterminated").empty());
}

TEST(PagePolicy, AssetPathsStayInsideTheRoot) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/icons/tray.png?v=2#top", "/icons/tray.png"},
      {"/../etc/passwd", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"/./a", std::nullopt},
      {"/a//b", std::nullopt},
      {"/dir/", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/a\\..\\b", std::nullopt},
      {"relative.html", std::nullopt},
  };
  // Query and fragment are cut before the lookup, so /icons/tray.png?v=2#top gives
  // /icons/tray.png.
  for (const auto& [path, expected] : cases) EXPECT_EQ(asset_path_for(path), expected) << path;
  // The explicit length 4 keeps the NUL byte in the view; without it the path would end at /a.
  EXPECT_EQ(asset_path_for(std::string_view("/a\0b", 4)), std::nullopt);
}
