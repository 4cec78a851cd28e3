// Usage: shell_check <page>. Shows the page (from TOLVANE_E2E_PAGES) in a 300 × 200 undecorated,
// resizable window titled "ShellCheck" at 100, 100 and runs until killed.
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
  shell.run();
  return 0;
}
