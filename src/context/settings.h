#pragma once
// The user's settings record, kept in AppCtx and in settings.json.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"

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

// One field of the record: its key in settings.json and in the answer to get_settings, its
// argument of set_settings (none for settings_dirty, which the command sets itself), and the
// member it fills, whose type is the field's kind: a string, true or false, or any JSON value
// kept as it is.
struct SettingsField {
  const char* key;
  const char* page_key;
  std::variant<std::string Settings::*, bool Settings::*, nlohmann::json Settings::*> member;
};

// Every field, in declaration order: the order of the keys in the file and in answers, of the
// array form, and of the arguments set_settings reads.
inline constexpr std::array<SettingsField, 9> kSettingsFields{{
    {"theme", "theme", &Settings::theme},
    {"app_lang", "appLang", &Settings::app_lang},
    {"action_config", "actionConfig", &Settings::action_config},
    {"autostart", "autostart", &Settings::autostart},
    {"settings_dirty", nullptr, &Settings::settings_dirty},
    {"model_mode", "modelMode", &Settings::model_mode},
    {"provider_base_url", "providerBaseUrl", &Settings::provider_base_url},
    {"local_agent", "localAgent", &Settings::local_agent},
    {"prefer_local", "preferLocal", &Settings::prefer_local},
}};

// The record with its nine snake_case keys in field order.
nlohmann::ordered_json settings_to_json(const Settings& settings);

// What reading settings.json gave: the record, and why the file was set aside when it exists
// but could not be used (the record is then the defaults).
struct SettingsLoad {
  Settings settings;
  std::optional<std::string> ignored;
};

// Reads settings.json strictly: one JSON object of the known keys (unknown keys skipped, a key
// given twice is an error, a missing key takes its default) or an array of at most nine values
// in field order. Any failure gives the defaults for the whole record; the file is not touched.
SettingsLoad read_settings_file(const std::filesystem::path& path);

// Logs that the file was set aside and why, when it was; the next save overwrites it.
void report_ignored_settings(const Logger& log, const std::filesystem::path& path, const SettingsLoad& loaded);

// The record of read_settings_file; when `log` is given, a file that exists but cannot be used
// is reported there.
Settings load_settings(const std::filesystem::path& path, const Logger* log = nullptr);

// Writes the record in its pretty form (two-space indent, keys in field order, action_config's
// keys sorted, no final line break) atomically, so a kill mid-save leaves the old or the new file;
// a missing folder is made for the owner alone. An existing file that cannot be used is first
// moved aside (logged to `log` when given). Fails with the reason, naming the file, when the new
// file was not written: the file on disk then holds what it held before.
Result<> persist_settings(const std::filesystem::path& path, const Settings& settings, const Logger* log = nullptr);
