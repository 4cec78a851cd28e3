#pragma once
// The user's settings record, kept in AppCtx and in settings.json.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

class Logger;

struct Settings {
  std::string theme = "dark";
  std::string app_lang = "en";
  nlohmann::json action_config = nlohmann::json::object();
  bool autostart = true;
  bool settings_dirty = false;
  std::string model_mode = "default";
  std::string provider_base_url;
  std::string local_agent;
  bool prefer_local = false;

  static Settings defaults() { return {}; }
  bool operator==(const Settings&) const = default;
};

inline std::string default_theme() { return "dark"; }
inline std::string default_lang() { return "en"; }
inline std::string default_model_mode() { return "default"; }

// The record with its nine snake_case keys in field order.
nlohmann::ordered_json settings_to_json(const Settings& settings);

// Reads settings.json; any failure gives the defaults. When `log` is given, a file that exists
// but cannot be used is reported there (the file itself is left untouched).
Settings load_settings(const std::filesystem::path& path, const Logger* log = nullptr);

// Writes the record in its pretty form; failures are ignored.
void persist_settings(const std::filesystem::path& path, const Settings& settings);
