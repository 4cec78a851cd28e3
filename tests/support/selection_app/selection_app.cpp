// A window "selection app" with one entry holding "before <word> after", <word> selected and
// the entry focused. Prints "TEXT:<text>" whenever the text changes and "READY" once shown.
// Usage: selection_app WORD
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string word = argc > 1 ? argv[1] : "selected";
  std::string text = "before " + word + " after";
  g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "selection app");
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  gtk_widget_set_size_request(entry, 360, -1);
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     std::printf("TEXT:%s\n", gtk_entry_get_text(GTK_ENTRY(e)));
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  auto start = static_cast<gint>(g_utf8_strlen("before ", -1));
  gtk_editable_select_region(GTK_EDITABLE(entry), start, start + static_cast<gint>(g_utf8_strlen(word.c_str(), -1)));
  g_idle_add(+[](gpointer) -> gboolean {
    std::printf("READY\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
}
