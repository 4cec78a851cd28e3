#pragma once
// The tray icon (an ayatana app indicator) and its menu. Main thread only. Without a tray host
// the indicator only warns; the menu still exists and can be driven.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace shell {

class Tray {
 public:
  using Log = std::function<void(const std::string&)>;

  // `icon_png` is the embedded icon; it is decoded here and written to `icon_dir` for the indicator.
  Tray(std::span<const unsigned char> icon_png, const std::filesystem::path& icon_dir, Log log, std::function<void()> quit);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_menu(const std::vector<MenuItem>& items, std::function<void(const std::string&)> on_item);
  void set_item_label(const std::string& id, const std::string& label);
  // The indicator's title, which tray hosts show as the icon's tooltip.
  void set_tooltip(const std::string& text);
  std::string tooltip() const;

  // The menu on screen (for tests that drive it without a tray host).
  GtkWidget* menu() const { return menu_; }

 private:
  static void on_activate(GtkWidget* item, void* self);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::function<void(const std::string&)> on_item_;
  std::function<void()> quit_;
};

// Decodes a PNG; the decoder's error text when it does not decode.
Result<> png_decodes(std::span<const unsigned char> png);

}  // namespace shell
