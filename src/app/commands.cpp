#include "app/commands.h"

#include <array>
#include <exception>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/blocking_pool.h"
#include "app/command_bodies.h"

using nlohmann::json;

namespace {

// An argument that cannot be extracted: the call is rejected with this text, the body never runs.
struct ArgError {
  std::string text;
};

// What the pages' argument types look like when they are wrong. Values are not quoted back:
// they may be secrets.
std::string json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "an unsupported value";
  }
}

// One invocation being served: the inputs that the handler supplies and the page's arguments.
struct Call {
  shell::Shell& shell;
  AppCtx& ctx;
  std::string_view name;
  const json& args;

  // The member for `key`, or nullptr when the page did not send it.
  const json* member(const char* key) const {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  }
  const json& required(const char* key) const {
    const json* value = member(key);
    if (!value) throw ArgError{"command " + std::string(name) + " missing required key " + key};
    return *value;
  }
  [[noreturn]] void wrong_type(const char* key, const json& value, const char* expected) const {
    throw ArgError{"invalid args `" + std::string(key) + "` for command `" + std::string(name) +
                   "`: invalid type: " + json_kind(value) + ", expected " + expected};
  }

  std::string text(const char* key) const {
    const json& value = required(key);
    if (!value.is_string()) wrong_type(key, value, "a string");
    return value.get<std::string>();
  }
  bool flag(const char* key) const {
    const json& value = required(key);
    if (!value.is_boolean()) wrong_type(key, value, "a boolean");
    return value.get<bool>();
  }
  double number(const char* key) const {
    const json& value = required(key);
    if (!value.is_number()) wrong_type(key, value, "a number");
    return value.get<double>();
  }
  const json& value(const char* key) const { return required(key); }

  std::optional<std::string> optional_text(const char* key) const {
    const json* value = member(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) wrong_type(key, *value, "a string");
    return value->get<std::string>();
  }
  std::optional<bool> optional_flag(const char* key) const {
    const json* value = member(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_boolean()) wrong_type(key, *value, "a boolean");
    return value->get<bool>();
  }
  std::optional<json> optional_value(const char* key) const {
    const json* value = member(key);
    if (!value || value->is_null()) return std::nullopt;
    return *value;
  }
};

// The record that set_settings receives, its arguments read in the order the command lists them.
Settings settings_from(const Call& c) {
  Settings s;
  for (const auto& field : kSettingsFields) {
    if (!field.page_key) continue;
    std::visit(
        [&](auto member) {
          using Kind = std::remove_reference_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<Kind, std::string>) s.*member = c.text(field.page_key);
          else if constexpr (std::is_same_v<Kind, bool>) s.*member = c.flag(field.page_key);
          else s.*member = c.value(field.page_key);
        },
        field.member);
  }
  return s;
}

struct Command {
  std::string_view name;
  bool async;  // runs on the blocking pool; the page may have several in flight
  CommandResult (*run)(const Call&);
};

// Arguments are extracted inside `run`, in the order each command lists them, so the first
// bad one decides the rejection.
constexpr std::array kCommands{
    Command{"log", false, [](const Call& c) { return cmd_log(c.ctx, c.text("message")); }},
    Command{"apply", false, [](const Call& c) { return cmd_apply(c.shell, c.ctx, c.text("text")); }},
    Command{"burst", false,
            [](const Call& c) {
              auto cx = c.number("cx");
              auto cy = c.number("cy");
              auto c1 = c.text("c1");
              auto c2 = c.text("c2");
              return cmd_burst(c.shell, c.ctx, cx, cy, c1, c2);
            }},
    Command{"dismiss", false,
            [](const Call& c) { return cmd_dismiss(c.shell, c.ctx, c.optional_flag("restoreFocus")); }},
    Command{"sign_in", true, [](const Call& c) { return cmd_sign_in(c.shell, c.ctx, c.text("provider")); }},
    Command{"sign_out", false, [](const Call& c) { return cmd_sign_out(c.ctx); }},
    Command{"qr_matrix", false, [](const Call& c) { return cmd_qr_matrix(c.text("text")); }},
    Command{"secret_set", false,
            [](const Call& c) {
              auto host = c.text("host");
              auto name = c.text("name");
              auto value = c.text("value");
              return cmd_secret_set(c.ctx, host, name, value);
            }},
    Command{"close_burst", false, [](const Call& c) { return cmd_close_burst(c.shell, c.ctx); }},
    Command{"auth_status", false, [](const Call& c) { return cmd_auth_status(c.ctx); }},
    Command{"secret_list", false, [](const Call& c) { return cmd_secret_list(c.ctx); }},
    Command{"trigger_test", false, [](const Call& c) { return cmd_trigger_test(c.shell, c.ctx); }},
    Command{"get_settings", false, [](const Call& c) { return cmd_get_settings(c.ctx); }},
    Command{"set_settings", false, [](const Call& c) { return cmd_set_settings(c.shell, c.ctx, settings_from(c)); }},
    Command{"run_pipeline", true,
            [](const Call& c) {
              auto run_id = c.text("runId");
              auto action_id = c.text("actionId");
              auto label = c.optional_text("label");
              auto def_hash = c.optional_text("defHash");
              const auto& steps = c.value("steps");
              auto input = c.text("input");
              auto config = c.optional_value("config");
              return cmd_run_pipeline(c.shell, c.ctx, run_id, action_id, label, def_hash, steps, input, config);
            }},
    Command{"send_feedback", true,
            [](const Call& c) {
              auto kind = c.text("kind");
              auto name = c.optional_text("name");
              auto email = c.optional_text("email");
              auto body = c.text("body");
              auto include_diagnostics = c.flag("includeDiagnostics");
              return cmd_send_feedback(c.ctx, kind, name, email, body, include_diagnostics);
            }},
    Command{"open_external", false, [](const Call& c) { return cmd_open_external(c.ctx, c.text("url")); }},
    Command{"secret_delete", false,
            [](const Call& c) {
              auto host = c.text("host");
              auto name = c.text("name");
              return cmd_secret_delete(c.ctx, host, name);
            }},
    Command{"receipts_list", false, [](const Call& c) { return cmd_receipts_list(c.ctx); }},
    Command{"open_dashboard", false, [](const Call& c) { return cmd_open_dashboard(c.ctx, c.optional_text("section")); }},
    Command{"receipts_flush", true, [](const Call& c) { return cmd_receipts_flush(c.ctx); }},
    Command{"receipt_ingest", false,
            [](const Call& c) {
              auto action_id = c.text("actionId");
              auto label = c.text("label");
              const auto& receipt = c.value("receipt");
              return cmd_receipt_ingest(c.ctx, action_id, label, receipt);
            }},
    Command{"get_diagnostics", false, [](const Call& c) { return cmd_get_diagnostics(c.ctx); }},
    Command{"set_tester_mode", false,
            [](const Call& c) { return cmd_set_tester_mode(c.shell, c.ctx, c.flag("isTester")); }},
    Command{"kill_hook_debug", false, [](const Call& c) { return cmd_kill_hook_debug(c.ctx); }},
    Command{"pipeline_cancel", false, [](const Call& c) { return cmd_pipeline_cancel(c.ctx); }},
    Command{"copy_diagnostics", false, [](const Call& c) { return cmd_copy_diagnostics(c.shell, c.ctx); }},
    Command{"agents_installed", false, [](const Call& c) { return cmd_agents_installed(c.ctx); }},
    Command{"action_fetch_info", false, [](const Call& c) { return cmd_action_fetch_info(c.ctx); }},
    Command{"set_clipboard_result", false,
            [](const Call& c) { return cmd_set_clipboard_result(c.shell, c.ctx, c.text("text")); }},
    Command{"start_update_from_popover", false,
            [](const Call& c) { return cmd_start_update_from_popover(c.shell, c.ctx); }},
};

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

// Extracts, runs and answers: the reply is sent exactly once, whatever happens in between.
void serve(const Command& command, const Call& call, const shell::Reply& reply) {
  CommandResult result;
  try {
    result = command.run(call);
  } catch (const ArgError& e) {
    result = CommandResult::fail(e.text);
  } catch (const std::exception& e) {
    result = CommandResult::fail(std::string("command ") + std::string(command.name) + " failed: " + e.what());
  }
  if (result.ok)
    reply.resolve(result.value);
  else
    reply.reject(result.error);
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& command : kCommands) names.push_back(command.name);
  return names;
}

bool invoke_handler(shell::Shell& shell, AppCtx& ctx, const shell::Invocation& call, const shell::Reply& reply) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  if (!command->async) {
    serve(*command, Call{shell, ctx, command->name, call.args}, reply);
    return true;
  }
  // The task owns a copy of the arguments; shell and context live for the whole process.
  try {
    spawn_blocking([&shell, &ctx, command, args = call.args, reply] {
      serve(*command, Call{shell, ctx, command->name, args}, reply);
    });
  } catch (const std::exception& e) {
    reply.reject(std::string("command ") + std::string(command->name) + " could not start: " + e.what());
  }
  return true;
}
