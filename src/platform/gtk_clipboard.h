#pragma once
// The system clipboard through GTK, for the life of the process. GTK may only be touched on
// the main thread: other threads hand their request to the main loop and wait, with a time
// limit, so that a clipboard owner that never answers cannot hang them. The owner-change count
// comes from XFixes on a connection of its own, independent of the main loop.
namespace platform {

// Call once on the main thread after gtk_init and platform::mark_main_thread.
void install_gtk_clipboard();

}  // namespace platform
