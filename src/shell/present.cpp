/*
 * Presents a window with the current event's time, asking the X server only when there is none and
 * the window is X11.
 */
#include "shell/present.h"

#include <gdk/gdkx.h>

namespace shell {

void present_window(GtkWindow* window) {
  guint32 time = gtk_get_current_event_time();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (time == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(window, time);
}

}  // namespace shell
