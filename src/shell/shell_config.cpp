/*
 * Builds the start-up configuration in a single pass over the embedded assets: they are indexed by
 * path, and the inline scripts of those served as text/html are hashed along the way. The policy
 * string is made after the loop because it needs the hashes of all the pages together.
 */
#include "shell/shell_config.h"

#include <cstdlib>
#include <string_view>

#include "build_config.h"
#include "shell/page_policy.h"

namespace shell {

WindowOptions popover_window() {
  WindowOptions o;
  o.label = "popover";
  o.page = "index.html";
  o.title = "Tolvane";
  o.width = 320;
  o.height = 140;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.visible = false;
  o.focus = true;
  o.focusable = true;
  o.resizable = true;
  // A tray program shows no task-bar entry for its popover, as it has no Dock icon elsewhere.
  o.skip_taskbar = true;
  return o;
}

ShellConfig generate_config() {
  ShellConfig config;
  std::vector<std::string> hashes;
  for (const Asset& asset : embedded_assets()) {
    config.assets.emplace(asset.path, &asset);
    if (std::string_view(mime_for(asset.path)) == "text/html") {
      auto page = inline_script_hashes({reinterpret_cast<const char*>(asset.data), asset.size});
      hashes.insert(hashes.end(), page.begin(), page.end());
    }
  }
  config.content_security_policy = content_security_policy(build::backend_url, hashes);
  config.popover = popover_window();
  // An empty variable counts as unset, so test_pages stays without a value instead of holding an
  // empty path.
  if (const char* dir = std::getenv("TOLVANE_E2E_PAGES"); dir && *dir) config.test_pages = std::filesystem::path(dir);
  return config;
}

}  // namespace shell
