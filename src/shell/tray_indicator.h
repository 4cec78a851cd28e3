#pragma once
// The app indicator of the tray, with a fallback of its own for panels that have only an XEmbed
// notification area (tint2, i3bar, the trays of plain window managers).
//
// The library's own fallback renames its GtkStatusIcon right after making it; GTK renames a tray
// icon that is already realized by unrealizing and showing it again, and the tray then maps the
// icon's window behind GDK's back: every start printed "gdk_window_thaw_toplevel_updates:
// assertion ... failed". This fallback makes the status icon with everything it needs at once
// and never renames it.
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace shell {

// An active indicator named `id` showing the image file `icon` (empty: no icon). The caller owns
// the reference.
AppIndicator* new_tray_indicator(const char* id, const std::string& icon);

}  // namespace shell
