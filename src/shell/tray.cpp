/*
 * Puts the icon on disk, since the indicator takes it as a file path, and keeps a GTK menu in step
 * with the items it is given. The constructor checks that the bytes decode before writing them,
 * and goes on with an empty icon path if either step fails. set_menu() builds a whole new menu and
 * ties its items to on_activate(), which passes a click to the quit or the item callback.
 */
#include "shell/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <fstream>

#include "common/whole_file.h"
#include "shell/tray_indicator.h"

namespace shell {

namespace {

constexpr const char* kIconFile = "tolvane-tray.png";

// Leaves the file alone when it already holds these bytes, so every start does not rewrite it.
bool write_icon(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  if (auto old = read_whole_file(path);
      old && std::ranges::equal(*old, bytes, [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
    return true;
  std::error_code ec;
  // The error is not looked at here: without the folder the stream below fails to open, and that
  // returns false.
  std::filesystem::create_directories(path.parent_path(), ec);
  // The bytes go to a file beside the target, which is then renamed over it, so a reader of the
  // path finds the old icon or the new one and not a half-written file.
  auto temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace

Result<> png_decodes(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  // A cut-off image can pass the write and be found out at the close, so both are checked, and
  // then that a pixbuf came out. That last check sets no error, hence the "no image" text.
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error) &&
            gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  Result<> decoded;
  if (!ok) decoded = fail(error ? error->message : "no image");
  if (error) g_error_free(error);
  // GdkPixbuf expects a loader to be closed before its last reference goes, and a failed write
  // skips the close in the condition above.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return decoded;
}

Tray::Tray(std::span<const unsigned char> icon_png, const std::filesystem::path& icon_dir, Log log, std::function<void()> quit)
    : quit_(std::move(quit)) {
  std::string icon;  // no icon: the program has no window icon of its own to fall back on
  if (auto decoded = png_decodes(icon_png); !decoded) {
    log("tray: template icon failed to decode (" + decoded.error() + ")");
  } else if (auto path = icon_dir / kIconFile; write_icon(path, icon_png)) {
    icon = path.string();
  }
  indicator_ = new_tray_indicator("tolvane", icon);
  app_indicator_set_title(indicator_, "Tolvane");
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
}

void Tray::on_activate(GtkWidget* item, void* self) {
  auto* tray = static_cast<Tray*>(self);
  // The quit mark is tested first, so an item that has both the mark and an id calls quit_ and
  // does not reach on_item_.
  if (g_object_get_data(G_OBJECT(item), "tolvane-quit")) {
    if (tray->quit_) tray->quit_();
    return;
  }
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tolvane-id"));
  if (id && tray->on_item_) tray->on_item_(id);
}

void Tray::set_menu(const std::vector<MenuItem>& items, std::function<void(const std::string&)> on_item) {
  GtkWidget* menu = gtk_menu_new();
  std::map<std::string, GtkWidget*> by_id;
  for (const auto& item : items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      // The widget gets its own copy of the id, freed along with it, because the items belong to
      // the caller and may be gone by the time of a click.
      g_object_set_data_full(G_OBJECT(widget), "tolvane-id", g_strdup(item.id.c_str()), g_free);
      if (item.quit) g_object_set_data(G_OBJECT(widget), "tolvane-quit", GINT_TO_POINTER(1));
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      // Items without an id cannot be relabelled later. If two share an id, the later widget is
      // the one set_item_label() finds.
      if (!item.id.empty()) by_id[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  // The callback and the id map are switched before the old menu is let go, so items_ does not
  // keep pointers to its widgets.
  on_item_ = std::move(on_item);
  items_ = std::move(by_id);
  // The indicator holds the menu it shows; the one it replaces goes with it.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  menu_ = menu;
}

void Tray::set_item_label(const std::string& id, const std::string& label) {
  // An id that is not in the current menu is ignored.
  if (auto it = items_.find(id); it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
}

// The title change also reaches the fallback status icon, whose tooltip follows notify::title in
// tray_indicator.cpp.
void Tray::set_tooltip(const std::string& text) { app_indicator_set_title(indicator_, text.c_str()); }

std::string Tray::tooltip() const {
  const char* title = app_indicator_get_title(indicator_);
  return title ? title : "";
}

}  // namespace shell
