/*
 * Finds compiled-in page files by their exact path and picks a media type from the path's ending.
 */
#include "shell/assets.h"

#include <utility>

const Asset* find_asset(std::string_view path) {
  for (const Asset& asset : embedded_assets())
    if (path == asset.path) return &asset;
  return nullptr;
}

const char* mime_for(std::string_view path) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".mp3", "audio/mpeg"},     {".woff2", "font/woff2"}};
  // The comparison is case-sensitive: "/a.png" gives image/png, "/a.PNG" the fallback.
  for (const auto& [extension, mime] : kTypes)
    if (path.ends_with(extension)) return mime;
  return "application/octet-stream";
}
