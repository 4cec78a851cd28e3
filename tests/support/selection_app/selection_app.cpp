// A window "selection app" with one text field holding "before <word> after", <word> selected and
// the field focused. Prints "TEXT:<text>" whenever the text changes and "READY" once shown.
// Usage: [SELECTION_APP_READ_ONLY=1 | SELECTION_APP_MULTI_LINE=1] [SELECTION_APP_COPY_DELAY_MS=N]
//        [SELECTION_APP_DROP_SELECTION=1] [SELECTION_APP_PASTE_DELAY_MS=N | SELECTION_APP_NEVER_PASTE=1]
//        selection_app WORD
//   the field is a GtkEntry; with SELECTION_APP_READ_ONLY=1 a non-editable GtkTextView (as
//   zenity --text-info shows text: selectable and copyable, never changed); with
//   SELECTION_APP_MULTI_LINE=1 an editable GtkTextView (multi-line, as an editor's text). With
//   SELECTION_APP_COPY_DELAY_MS the application stalls that long on each copy, as a busy editor
//   does. With SELECTION_APP_DROP_SELECTION=1 the field collapses its selection to a caret at its
//   end whenever it loses the focus, as some editors do, and prints "DROPPED:<caret offset>".
//   With SELECTION_APP_PASTE_DELAY_MS, on each paste the field prints "PASTE", asks at once which
//   formats the clipboard offers (printed as "TARGETS:<names>" when the answer comes) and stalls
//   that long before it asks for the text, as a busy application does. With
//   SELECTION_APP_NEVER_PASTE=1 it asks for the formats and never for the text, as an application
//   that finds none it takes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void print_text(const char* text) {
  std::printf("TEXT:%s\n", text);
  std::fflush(stdout);
}

void print_buffer(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter first;
  GtkTextIter last;
  gtk_text_buffer_get_bounds(buffer, &first, &last);
  gchar* all = gtk_text_buffer_get_text(buffer, &first, &last, FALSE);
  print_text(all);
  g_free(all);
}

GtkWidget* make_entry(const std::string& text) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  gtk_widget_set_size_request(entry, 360, -1);
  g_signal_connect(entry, "changed",
                   G_CALLBACK(+[](GtkEditable* e, gpointer) { print_text(gtk_entry_get_text(GTK_ENTRY(e))); }), nullptr);
  return entry;
}

GtkWidget* make_view(const std::string& text, gint start, gint end, bool editable) {
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), editable);
  gtk_widget_set_size_request(view, 360, 80);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(buffer, text.c_str(), -1);
  g_signal_connect(buffer, "changed", G_CALLBACK(print_buffer), nullptr);
  GtkTextIter from;
  GtkTextIter to;
  gtk_text_buffer_get_iter_at_offset(buffer, &from, start);
  gtk_text_buffer_get_iter_at_offset(buffer, &to, end);
  gtk_text_buffer_select_range(buffer, &from, &to);
  return view;
}

bool flag_set(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

// Collapses the field's selection to a caret at its end.
gboolean drop_selection(GtkWidget* field, GdkEvent*, gpointer) {
  gint to = -1;
  if (GTK_IS_ENTRY(field)) {
    gint from = 0;
    gint end = 0;
    if (gtk_editable_get_selection_bounds(GTK_EDITABLE(field), &from, &end)) {
      gtk_editable_select_region(GTK_EDITABLE(field), end, end);
      to = end;
    }
  } else {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    GtkTextIter from;
    GtkTextIter last;
    if (gtk_text_buffer_get_selection_bounds(buffer, &from, &last)) {
      gtk_text_buffer_place_cursor(buffer, &last);
      to = gtk_text_iter_get_offset(&last);
    }
  }
  if (to >= 0) {
    std::printf("DROPPED:%d\n", to);
    std::fflush(stdout);
  }
  return FALSE;
}

void print_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer) {
  std::string names;
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    names += (names.empty() ? "" : " ") + std::string(name);
    g_free(name);
  }
  std::printf("TARGETS:%s\n", names.c_str());
  std::fflush(stdout);
}

// Prints "PASTE" and asks which formats the clipboard offers, sent to the clipboard's owner now.
void ask_for_formats(GtkWidget* field) {
  std::printf("PASTE\n");
  std::fflush(stdout);
  gtk_clipboard_request_targets(gtk_widget_get_clipboard(field, GDK_SELECTION_CLIPBOARD), print_targets, nullptr);
  gdk_display_flush(gtk_widget_get_display(field));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string word = argc > 1 ? argv[1] : "selected";
  bool read_only = flag_set("SELECTION_APP_READ_ONLY");
  bool multi_line = flag_set("SELECTION_APP_MULTI_LINE");
  std::string text = "before " + word + " after";
  g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "selection app");
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  auto start = static_cast<gint>(g_utf8_strlen("before ", -1));
  auto end = start + static_cast<gint>(g_utf8_strlen(word.c_str(), -1));
  GtkWidget* field = read_only || multi_line ? make_view(text, start, end, multi_line) : make_entry(text);
  gtk_container_add(GTK_CONTAINER(window), field);
  if (flag_set("SELECTION_APP_DROP_SELECTION"))
    g_signal_connect(field, "focus-out-event", G_CALLBACK(drop_selection), nullptr);
  if (const char* delay = std::getenv("SELECTION_APP_COPY_DELAY_MS")) {
    static gulong delay_us = std::strtoul(delay, nullptr, 10) * 1000;
    g_signal_connect(field, "copy-clipboard", G_CALLBACK(+[](GtkWidget*, gpointer) { g_usleep(delay_us); }), nullptr);
  }
  if (const char* delay = std::getenv("SELECTION_APP_PASTE_DELAY_MS")) {
    static gulong paste_delay_us = std::strtoul(delay, nullptr, 10) * 1000;
    // Runs before the field's own paste, which then asks for the text.
    g_signal_connect(field, "paste-clipboard", G_CALLBACK(+[](GtkWidget* f, gpointer) {
                       ask_for_formats(f);
                       g_usleep(paste_delay_us);
                     }),
                     nullptr);
  } else if (flag_set("SELECTION_APP_NEVER_PASTE")) {
    g_signal_connect(field, "paste-clipboard", G_CALLBACK(+[](GtkWidget* f, gpointer) {
                       ask_for_formats(f);
                       g_signal_stop_emission_by_name(f, "paste-clipboard");
                     }),
                     nullptr);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(field);
  if (GTK_IS_ENTRY(field)) gtk_editable_select_region(GTK_EDITABLE(field), start, end);
  g_idle_add(+[](gpointer) -> gboolean {
    std::printf("READY\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
}
