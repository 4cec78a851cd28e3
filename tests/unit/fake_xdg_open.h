#pragma once
// An xdg-open of the test's own, first on PATH for the test's scope, so the real system opener
// (platform::open_url) meets an opener whose behaviour the test chooses.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "eventually.h"
#include "file_bytes.h"
#include "temp_dir.h"

// An xdg-open of the test's own, first on PATH: it notes its arguments and then does `behaviour`.
struct FakeXdgOpen {
  TempDir dir;
  ScopedEnv env;

  explicit FakeXdgOpen(const std::string& behaviour) {
    auto script = dir.path / "xdg-open";
    const std::string args = (dir.path / "args").string();
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << args << ".tmp' && mv '" << args << ".tmp' '"
                          << args << "'\n"
                          << behaviour << "\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env.set("PATH", dir.path.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // What it was started with, once it has noted that.
  std::string args() {
    eventually([&] { return std::filesystem::exists(dir.path / "args"); }, std::chrono::seconds(30));
    return read_bytes(dir.path / "args");
  }
};

