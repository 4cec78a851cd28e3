/*
 * Subclasses the library's AppIndicator to replace the pair of virtual methods that make and drop
 * its fallback icon. make_fallback() builds a GtkStatusIcon from the indicator's current icon,
 * title and status, then connects signals both ways: clicks on the icon open the indicator's menu,
 * and changes of status or title are copied to the icon. drop_fallback() undoes this.
 */
#include "shell/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace shell {

namespace {

// GObject needs the parent structure as the first member, so that a pointer to this type is also a
// valid AppIndicator pointer.
struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};

GType tray_indicator_get_type();
#define TRAY_INDICATOR_TYPE (tray_indicator_get_type())

// GtkStatusIcon is deprecated in GTK 3 but is the only way onto an XEmbed notification area.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup_menu(GtkStatusIcon*, gpointer self) {
  // With no event passed, GTK uses the one being handled to place the menu. An indicator that has
  // no menu yet shows nothing.
  if (GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(self))) gtk_menu_popup_at_pointer(menu, nullptr);
}

// The "popup-menu" signal also passes a button and a time, so it needs this signature; "activate"
// connects to popup_menu() directly.
void popup_menu_button(GtkStatusIcon* icon, guint, guint, gpointer self) { popup_menu(icon, self); }

void follow_status(AppIndicator* self, const gchar*, gpointer icon) {
  // Any status but passive shows the icon, attention included.
  gtk_status_icon_set_visible(GTK_STATUS_ICON(icon), app_indicator_get_status(self) != APP_INDICATOR_STATUS_PASSIVE);
}

void follow_title(GObject* self, GParamSpec*, gpointer icon) {
  const gchar* title = app_indicator_get_title(APP_INDICATOR(self));
  gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(icon), title ? title : "");
}

GtkStatusIcon* make_fallback(AppIndicator* self) {
  const gchar* icon = app_indicator_get_icon(self);
  const gchar* title = app_indicator_get_title(self);
  auto* status_icon = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "file", icon && *icon ? icon : nullptr,
                                                   "title", title ? title : "", "tooltip-text", title ? title : "",
                                                   "visible", app_indicator_get_status(self) != APP_INDICATOR_STATUS_PASSIVE,
                                                   nullptr));
  g_signal_connect(status_icon, "activate", G_CALLBACK(popup_menu), self);
  g_signal_connect(status_icon, "popup-menu", G_CALLBACK(popup_menu_button), self);
  g_signal_connect(self, "new-status", G_CALLBACK(follow_status), status_icon);
  g_signal_connect(self, "notify::title", G_CALLBACK(follow_title), status_icon);
  return status_icon;
}

void drop_fallback(AppIndicator* self, GtkStatusIcon* status_icon) {
  // The status icon was given as the user data of both follow handlers, so this one call removes
  // them. Left connected, they would run on a released icon at the next status or title change.
  g_signal_handlers_disconnect_by_data(self, status_icon);
  gtk_status_icon_set_visible(status_icon, FALSE);
  g_object_unref(status_icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void tray_indicator_class_init(TrayIndicatorClass* klass) {
  // Set in the class, not on an instance, so the library calls these two in place of its own
  // versions.
  klass->parent_class.fallback = make_fallback;
  klass->parent_class.unfallback = drop_fallback;
}

void tray_indicator_init(TrayIndicator*) {}

}  // namespace

AppIndicator* new_tray_indicator(const char* id, const std::string& icon) {
  auto* indicator = APP_INDICATOR(g_object_new(TRAY_INDICATOR_TYPE, "id", id, "category", "ApplicationStatus",
                                               "icon-name", icon.c_str(), nullptr));
  // A new indicator starts out passive, which hides it; follow_status() applies the same rule to
  // the fallback icon.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return indicator;
}

}  // namespace shell
