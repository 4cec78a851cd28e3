#include "shell/window_ground.h"

#include <cmath>

#include "shell/focus_keeper.h"
#include "shell/present.h"

namespace shell {

namespace {

int channel(double value) { return static_cast<int>(std::lround(value * 255)); }

void paint_window(GtkWidget* window, WindowGround& ground, bool see_through) {
  if (!ground.css) {
    ground.css.reset(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(ground.css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Opaque, the window's own ground is the page's colour rather than the desktop theme's, and it
  // is what the X server fills newly exposed parts with while a resize waits for the page.
  const std::string rule =
      see_through ? "window { background: none; }"
                  : "window { background: rgb(" + std::to_string(channel(ground.opaque.red)) + "," +
                        std::to_string(channel(ground.opaque.green)) + "," + std::to_string(channel(ground.opaque.blue)) +
                        "); }";
  gtk_css_provider_load_from_data(ground.css.get(), rule.c_str(), -1, nullptr);
}

// An X window keeps the visual it was created with: the window is made anew on the other one.
void remake(GtkWidget* window, GdkVisual* visual) {
  GtkWindow* gtk_window = GTK_WINDOW(window);
  const bool visible = gtk_widget_get_visible(window);
  const bool focused = visible && gtk_window_is_active(gtk_window);
  // Taken before the old X window goes: see focus_keeper.h.
  FocusKeeperPtr keeper = focused ? keep_focus(window) : nullptr;
  // GTK forgets a window's size when it is unrealized and its position when it is unmapped, so
  // the new X window would come back at the default size wherever the window manager puts it: it
  // is given the old one's geometry instead, and the page sees no size change at all.
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(gtk_window, &x, &y);
  gtk_window_get_size(gtk_window, &width, &height);
  if (visible) gtk_widget_hide(window);
  gtk_widget_unrealize(window);
  gtk_window_resize(gtk_window, width, height);
  gtk_window_move(gtk_window, x, y);
  gtk_widget_set_visual(window, visual);
  if (visible) gtk_widget_show(window);
  // The user was typing into this window: it takes the focus back from the keeper.
  if (focused) present_window(gtk_window);
  release_on_focus(window, std::move(keeper));
}

}  // namespace

bool shows_transparency(GdkScreen* screen) {
  return screen && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

bool paint_ground(GtkWidget* window, WebKitWebView* view, WindowGround& ground) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = shows_transparency(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
  GdkVisual* visual = rgba ? rgba : gdk_screen_get_system_visual(screen);
  const bool remade = gtk_widget_get_visual(window) != visual && gtk_widget_get_realized(window);
  if (remade) {
    remake(window, visual);
  } else {
    gtk_widget_set_visual(window, visual);
  }
  const bool see_through = rgba != nullptr;
  gtk_widget_set_app_paintable(window, see_through);
  paint_window(window, ground, see_through);
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, see_through ? &clear : &ground.opaque);
  return remade;
}

std::optional<GdkRGBA> opaque_color(const std::string& css) {
  GdkRGBA color;
  if (css.empty() || !gdk_rgba_parse(&color, css.c_str())) return std::nullopt;
  color.alpha = 1;
  return color;
}

}  // namespace shell
