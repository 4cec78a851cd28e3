// Usage: shell_check <page> [event payload]. Shows the page (from TOLVANE_E2E_PAGES) in a
// 300 × 200 undecorated, resizable window titled "ShellCheck" at 100, 100 and runs until killed.
// With an event name and a JSON payload, that event goes to the window as soon as the window is
// made, before its page can have run a script.
#include <gtk/gtk.h>

#include "shell/gtk_shell.h"
#include "platform/main_thread.h"

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
  platform::mark_main_thread();
  shell::GtkShell shell(shell::generate_config());
  shell::WindowOptions window;
  window.label = "check";
  window.page = argv[1];
  window.title = "ShellCheck";
  window.width = 300;
  window.height = 200;
  window.x = 100;
  window.y = 100;
  window.decorations = false;
  if (!shell.create_window(window)) return 1;
  if (argc > 3) {
    auto payload = shell::Json::parse(argv[3], nullptr, false);
    if (payload.is_discarded()) return 2;
    shell.emit_to(window.label, argv[2], payload);
  }
  shell.run();
  return 0;
}
