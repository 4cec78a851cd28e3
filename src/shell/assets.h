#pragma once
// The pages compiled into the program, served from memory by the window shell.
#include <cstddef>
#include <span>
#include <string_view>

struct Asset {
  const char* path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
};

// Generated from web/ at build time.
std::span<const Asset> embedded_assets();

// The compiled-in file served at `path` ("/index.html"), or null.
const Asset* find_asset(std::string_view path);

// The media type of a page file from its extension ("application/octet-stream" for any other).
const char* mime_for(std::string_view path);
