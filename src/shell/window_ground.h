#pragma once
// What shows through a window whose page wants to be see-through (the popover, the burst).
//
// Per-pixel transparency needs a compositing manager. Without one (a plain X11 window manager
// such as openbox or i3) the clear parts of an alpha-visual window are black: a black rectangle
// for the moment between mapping the window and the page's first paint, and black bands at every
// resize. There such a window is opaque instead, on the system visual, and both the window and
// its web view are painted in the page's own background colour, so that nothing but that colour
// shows before the page paints.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/gobject_ptr.h"

namespace shell {

struct WindowGround {
  // The page's background colour, always opaque; the dark theme's, the default, until the page
  // names its own.
  GdkRGBA opaque = {26 / 255.0, 26 / 255.0, 32 / 255.0, 1};
  platform::GObjectPtr<GtkCssProvider> css;  // paints the window itself in `opaque`
};

// Whether the screen shows per-pixel transparency (it has a compositing manager).
bool shows_transparency(GdkScreen* screen);

// Gives the window the visual and the paint that suit the screen as it is now: call it when the
// window is made and whenever the screen starts or stops being composited. A realized window
// that needs another visual is unrealized (hidden and shown again if it was visible, with its
// size, place and focus); whether that happened.
bool paint_ground(GtkWidget* window, WebKitWebView* view, WindowGround& ground);

// The colour a page names for its background (any CSS colour GDK reads, such as
// "rgba(26, 26, 32, 0.99)"), made opaque; nothing when it is not a colour.
std::optional<GdkRGBA> opaque_color(const std::string& css);

}  // namespace shell
