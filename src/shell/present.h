#pragma once
// Raising a window and giving it the focus when no press or key of the user's in this program
// leads there (a hot key caught in another program, a window made anew).
#include <gtk/gtk.h>

namespace shell {

// Presents the window with the time of the event being handled, or else the X server's own time:
// without a real time the window manager's guard against focus stealing keeps the focus where it is.
void present_window(GtkWindow* window);

}  // namespace shell
