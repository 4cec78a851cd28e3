#pragma once
// The shell's compiled-in configuration, built once at start: the embedded pages by path, the
// content security policy sent with them, and the popover window.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "shell/assets.h"
#include "shell/shell.h"

namespace shell {

struct ShellConfig {
  std::map<std::string, const Asset*, std::less<>> assets;  // "/index.html" -> bytes
  std::string content_security_policy;
  WindowOptions popover;
  // Set only by the end-to-end tests (TOLVANE_E2E_PAGES): pages are looked up in this folder
  // before the embedded ones, and the test command "e2e_echo" exists.
  std::optional<std::filesystem::path> test_pages;
};

// The popover as it is created at start: hidden until a trigger shows it.
WindowOptions popover_window();

ShellConfig generate_config();

}  // namespace shell
