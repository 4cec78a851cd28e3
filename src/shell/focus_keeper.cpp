/*
 * Parks the X input focus on a one-pixel window and ties that window's life to a GTK widget.
 * keep_focus makes and focuses it; release_on_focus stores it in the widget's object data, whose
 * destroy function frees it on focus, on hide, on replacement or with the widget.
 */
#include "shell/focus_keeper.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace shell {

struct FocusKeeper {
  Display* display;
  ::Window window;

  FocusKeeper(Display* d, ::Window w) : display(d), window(w) {}
  FocusKeeper(const FocusKeeper&) = delete;
  FocusKeeper& operator=(const FocusKeeper&) = delete;
  ~FocusKeeper() {
    // Xlib buffers requests, so without the flush the window could keep the focus until later
    // traffic.
    XDestroyWindow(display, window);
    XFlush(display);
  }
};

void FocusKeeperRelease::operator()(FocusKeeper* keeper) const { std::unique_ptr<FocusKeeper> owned(keeper); }

namespace {

constexpr const char* kKeeperKey = "tolvane-focus-keeper";

// Clearing the key runs the destroy function stored with it; with nothing stored this does
// nothing.
void drop_keeper(GtkWidget* window) { g_object_set_data(G_OBJECT(window), kKeeperKey, nullptr); }

gboolean drop_on_focus(GtkWidget* window, GdkEvent*, gpointer) {
  drop_keeper(window);
  // FALSE lets the other focus handlers run too.
  return FALSE;
}

void drop_on_hide(GtkWidget* window, gpointer) { drop_keeper(window); }

}  // namespace

FocusKeeperPtr keep_focus(GtkWidget* window) {
  GdkDisplay* gdk_display = gtk_widget_get_display(window);
  // The null result can go straight to release_on_focus, which ignores it.
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return nullptr;
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // the window manager never sees it, so never focuses past it
  const ::Window keeper = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly,
                                       CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(display, keeper);
  // An X error that GDK does not expect ends the program; a refused focus only leaves the focus
  // where it was, as before there was a keeper.
  gdk_x11_display_error_trap_push(gdk_display);
  // X focuses only viewable windows, hence the mapping first.
  XSetInputFocus(display, keeper, RevertToParent, CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return FocusKeeperPtr(std::make_unique<FocusKeeper>(display, keeper).release());
}

void release_on_focus(GtkWidget* window, FocusKeeperPtr keeper) {
  if (!keeper) return;
  // Ownership passes to the widget; setting the key again destroys the older keeper.
  g_object_set_data_full(G_OBJECT(window), kKeeperKey, keeper.release(),
                         [](gpointer data) { FocusKeeperRelease{}(static_cast<FocusKeeper*>(data)); });
  // The handlers stay connected after a keeper is dropped, so a second call must not add them
  // again.
  auto connected = [window](gpointer handler) {
    return g_signal_handler_find(window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr) != 0;
  };
  if (!connected(reinterpret_cast<gpointer>(drop_on_focus)))
    g_signal_connect(window, "focus-in-event", G_CALLBACK(drop_on_focus), nullptr);
  if (!connected(reinterpret_cast<gpointer>(drop_on_hide)))
    g_signal_connect(window, "hide", G_CALLBACK(drop_on_hide), nullptr);
}

}  // namespace shell
