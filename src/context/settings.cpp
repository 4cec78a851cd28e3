#include "context/settings.h"

#include <set>
#include <type_traits>

#include "common/log.h"
#include "common/result.h"
#include "common/stored_file.h"
#include "common/whole_file.h"

using nlohmann::json;

namespace {

// Stores `value` into `field`, or fails when its type does not fit the field.
Result<> assign_field(Settings& s, const SettingsField& field, const json& value) {
  return std::visit(
      [&](auto member) -> Result<> {
        using Kind = std::remove_reference_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<Kind, std::string>) {
          if (!value.is_string()) return fail(std::string(field.key) + " is not a string");
        } else if constexpr (std::is_same_v<Kind, bool>) {
          if (!value.is_boolean()) return fail(std::string(field.key) + " is not true or false");
        }
        s.*member = value.get<Kind>();
        return {};
      },
      field.member);
}

const SettingsField* field_named(const std::string& key) {
  for (const auto& field : kSettingsFields)
    if (key == field.key) return &field;
  return nullptr;
}

// Parses the whole text as one JSON value, refusing a field name that appears twice in the
// top-level object (the parser alone would keep the last one silently).
Result<json> parse_strict(const std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return fail(std::string("starts with a byte-order mark"));
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (field_named(key) && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  json out;
  try {
    out = json::parse(text, watch_keys);
  } catch (const json::parse_error& e) {
    // Only the place: the parser's own text quotes the file, which may hold private values.
    return fail("not valid JSON at byte " + std::to_string(e.byte));
  } catch (const json::exception&) {
    return fail(std::string("not valid JSON"));
  }
  if (duplicate && out.is_object()) return fail("key " + *duplicate + " is given twice");
  return out;
}

Result<Settings> decode(const json& value) {
  Settings s;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const SettingsField* field = field_named(key);
      if (!field) continue;  // not a field: skipped, and gone at the next write
      if (auto assigned = assign_field(s, *field, member); !assigned) return fail(std::move(assigned).error());
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > kSettingsFields.size()) return fail("an array of " + std::to_string(value.size()) + " values");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto assigned = assign_field(s, kSettingsFields[i], value[i]); !assigned)
        return fail(std::move(assigned).error());
    return s;
  }
  return fail(std::string("not a JSON object"));
}

}  // namespace

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& field : kSettingsFields)
    std::visit([&](auto member) { out[field.key] = s.*member; }, field.member);
  return out;
}

SettingsLoad read_settings_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};  // no file yet: plain defaults
    return {Settings::defaults(), std::string("cannot be read")};
  }

  auto value = parse_strict(*text);
  if (!value) return {Settings::defaults(), std::move(value).error()};
  auto settings = decode(*value);
  if (!settings) return {Settings::defaults(), std::move(settings).error()};
  return {std::move(*settings), std::nullopt};
}

void report_ignored_settings(const Logger& log, const std::filesystem::path& path, const SettingsLoad& loaded) {
  if (loaded.ignored)
    log.log_line("settings: ignored " + path.string() + " (" + *loaded.ignored + "); using the defaults");
}

Settings load_settings(const std::filesystem::path& path, const Logger* log) {
  auto loaded = read_settings_file(path);
  if (log) report_ignored_settings(*log, path, loaded);
  return std::move(loaded.settings);
}

Result<> persist_settings(const std::filesystem::path& path, const Settings& settings, const Logger* log) {
  // Invalid UTF-8 cannot reach here through the pages, but a write must never throw.
  std::string text = settings_to_json(settings).dump(2, ' ', false, json::error_handler_t::replace);
  const std::string name = path.filename().string();
  if (auto err = create_private_directories(path.parent_path())) return fail(name + ": " + err.message());
  // A file this program cannot use may still hold what the user set: keep it beside the new one.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && read_settings_file(path).ignored) {
    auto kept = move_aside(path, ec);
    if (!kept) return fail(name + ": the unusable file could not be moved aside: " + ec.message());
    if (log) log->log_line("settings: unusable " + name + " kept as " + kept->filename().string());
  }
  if (auto err = write_file_atomic(path, text, name + ".tmp-", 0600)) return fail(name + ": " + err.message());
  return {};
}
