// Usage: tray_check <icon folder>. Prints one line per failed check and "ok" when all pass.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_config.h"
#include "shell/assets.h"
#include "shell/tray.h"

namespace {

// Counts failed checks over the whole run; main turns any count above zero into exit status 1,
// while status 2 means the checks never started.
int failures = 0;

// Records a failure and returns, so one run reports every broken check. The message argument is
// built even when the check passes, so callers must keep its expression valid in both cases.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

// Gives a view into the asset's own bytes without copying them, or an empty span when the asset is
// not found.
std::span<const unsigned char> embedded_icon() {
  const Asset* icon = find_asset("/icons/tray.png");
  if (!icon) return {};
  return {icon->data, icon->size};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
  const std::filesystem::path dir = argv[1];

  std::vector<std::string> log, chosen;
  int quits = 0;
  // The callbacks capture log and quits by reference, so both are declared before the tray and
  // outlive it.
  shell::Tray tray(embedded_icon(), dir, [&](const std::string& line) { log.push_back(line); }, [&] { ++quits; });
  check(log.empty(), "the embedded icon did not decode");
  std::ifstream written(dir / "tolvane-tray.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  auto icon = embedded_icon();
  // Sizes are compared first because this form of std::equal reads as many icon bytes as the file
  // has. The cast matters where char is signed: a PNG's first byte, 0x89, would be -119 there and
  // never equal 137.
  check(bytes.size() == icon.size() && std::equal(bytes.begin(), bytes.end(), icon.begin(),
                                                  [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }),
        "the icon file for the indicator differs from the embedded icon");

  std::vector<shell::MenuItem> items(4);
  items[0] = {"version", std::string("Tolvane v") + build::version, false};
  items[1] = {"trigger", "Open"};
  items[2].separator = true;
  items[3] = {"quit", "Quit Tolvane"};
  items[3].quit = true;
  tray.set_menu(items, [&](const std::string& id) { chosen.push_back(id); });
  tray.set_item_label("trigger", "Open now");
  check(tray.tooltip() == "Tolvane", "the first tooltip is '" + tray.tooltip() + "'");
  tray.set_tooltip("Tolvane \u2014 update v9.9.9 available");
  check(tray.tooltip() == "Tolvane \u2014 update v9.9.9 available", "the tooltip did not change");

  GList* children = gtk_container_get_children(GTK_CONTAINER(tray.menu()));
  std::vector<GtkWidget*> widgets;
  // Freeing the list releases only its links; the widgets stay owned by the menu, so these
  // pointers hold until the menu is replaced.
  for (GList* l = children; l; l = l->next) widgets.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  check(widgets.size() == 4, "menu has " + std::to_string(widgets.size()) + " entries");
  if (widgets.size() == 4) {
    check(!gtk_widget_get_sensitive(widgets[0]), "the version entry is enabled");
    check(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(widgets[1]))) == "Open now", "relabel did not take");
    check(GTK_IS_SEPARATOR_MENU_ITEM(widgets[2]), "third entry is not a separator");
    // Activating both entries shows the split: "trigger" must reach the menu handler, while the
    // quit entry must reach only the quit callback.
    gtk_menu_item_activate(GTK_MENU_ITEM(widgets[1]));
    gtk_menu_item_activate(GTK_MENU_ITEM(widgets[3]));
    check(chosen == std::vector<std::string>{"trigger"}, "the handler saw the wrong entries");
    check(quits == 1, "Quit did not end the program");
  }

  // A menu replaced as a whole: the old entries are gone.
  tray.set_menu({{"only", "Only"}}, [&](const std::string& id) { chosen.push_back("new:" + id); });
  // The "new:" prefix tells the second handler's calls from the first's, which would have pushed a
  // plain "only".
  children = gtk_container_get_children(GTK_CONTAINER(tray.menu()));
  check(g_list_length(children) == 1, "the replaced menu kept old entries");
  if (children) gtk_menu_item_activate(GTK_MENU_ITEM(children->data));
  g_list_free(children);
  check(chosen.back() == "new:only", "the new handler was not used");

  const unsigned char not_png[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  std::vector<std::string> bad_log;
  // A separate folder is used because the first tray's icon file already lies in dir and would
  // spoil the check that nothing was written.
  shell::Tray broken(not_png, dir / "broken", [&](const std::string& line) { bad_log.push_back(line); }, [] {});
  check(bad_log.size() == 1 && bad_log[0].rfind("tray: template icon failed to decode (", 0) == 0 && bad_log[0].back() == ')',
        "decode failure not logged: " + (bad_log.empty() ? std::string("nothing") : bad_log[0]));
  check(!std::filesystem::exists(dir / "broken" / "tolvane-tray.png"), "an undecodable icon was written");

  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}
