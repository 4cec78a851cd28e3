#pragma once
// The pages compiled into the program, served from memory by the window shell.
#include <cstddef>
#include <span>

struct Asset {
  const char* path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
  const char* mime;
};

std::span<const Asset> embedded_assets();
