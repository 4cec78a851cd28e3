/*
 * Maps a command name from the page to a table row, and runs that row with the page's arguments.
 * invoke_handler finds the row and either serves it at once or hands it to the blocking pool. Both
 * paths go through serve, which calls the row's function inside an exception guard and turns its
 * result into one resolve or reject. Each row is a thin adapter: it names its arguments and their
 * types, and Call reads them before the command body starts. The table is constant, so pointers to
 * rows and views of their names stay valid on every thread.
 */
#include "app/commands.h"

#include <array>
#include <exception>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "app/command_args.h"
#include "app/command_bodies.h"
#include "common/blocking_pool.h"

using nlohmann::json;

namespace {

using namespace command_args;

// One invocation being served: the inputs that the handler supplies and the page's arguments.
struct Call {
  shell::Shell& shell;
  AppCtx& ctx;
  std::string_view name;
  const json& args;

  // Reads the arguments and runs `body` with their values; the first that cannot be read
  // rejects the call with its text, and the body never runs.
  template <class... Specs, class Body>
  CommandResult with(const std::tuple<Specs...>& specs, Body&& body) const {
    // Unpacks the specs into read_all, which reads them left to right and stops at the first
    // failure.
    auto values = std::apply([&](const Specs&... each) { return read_all(args, name, each...); }, specs);
    if (!values) return fail(std::move(values).error());
    // The body's parameters are matched to the specs by position. Values live in this local tuple
    // until the body returns, so const references to them are fine during the call but must not be
    // kept. A required json value is a reference_wrapper into args, which converts to the const
    // json& that the body takes.
    return std::apply(std::forward<Body>(body), std::move(*values));
  }
};

// The record that set_settings receives, its arguments read in the order the command lists them.
Result<Settings> settings_from(const Call& c) {
  Settings s;
  for (const auto& field : kSettingsFields) {
    // A field without a page key is not read from the page; it keeps the value that a
    // default-constructed Settings gives it.
    if (!field.page_key) continue;
    // field.member holds a pointer to a member of Settings, and the type of that member decides
    // what the page must send. For a bool member the read is Required<bool>, so the string "true"
    // is rejected with "expected a boolean", and a key left out is rejected as missing.
    Result<> filled = std::visit(
        [&](auto member) -> Result<> {
          using Kind = std::remove_reference_t<decltype(s.*member)>;
          auto value = command_args::read(c.args, c.name, Required<Kind>{field.page_key});
          if (!value) return fail(std::move(value).error());
          // The cast covers both forms a read can give: a plain value, or for json a
          // reference_wrapper, which converts to the reference that is then copied into the
          // record.
          s.*member = static_cast<const Kind&>(*value);
          return {};
        },
        field.member);
    // The first bad field ends the loop, and the partly filled record is dropped with it.
    if (!filled) return fail(std::move(filled).error());
  }
  return s;
}

// One row of the table: the name that the page sends, the thread choice and the adapter that reads
// arguments and calls the body.
struct Command {
  std::string_view name;
  // Runs on the blocking pool; the page may have several in flight. Also for every command that
  // waits (the browser openers await the opener's verdict), so the GTK main thread never does.
  bool async;
  // A plain function pointer, so the row lambdas cannot capture: whatever they need for a call has
  // to come through Call. The inner lambdas may capture by reference because they run before the
  // row returns.
  CommandResult (*run)(const Call&);
};

// Arguments are read inside `run`, in the order each command lists them, so the first bad one
// decides the rejection.
constexpr std::array kCommands{
    Command{"log", false,
            [](const Call& c) {
              return c.with(arguments(text("message")), [&](const std::string& message) { return cmd_log(c.ctx, message); });
            }},
    Command{"apply", false,
            [](const Call& c) {
              return c.with(arguments(text("text")), [&](const std::string& text) { return cmd_apply(c.shell, c.ctx, text); });
            }},
    Command{"burst", false,
            [](const Call& c) {
              // With {"cx": 10, "cy": "5"}, cx passes, since any JSON number is accepted, and is
              // read as 10.0. Then cy rejects with "invalid args `cy` for command `burst`: invalid
              // type: a string, expected a number", and c1 and c2 are never looked at.
              return c.with(arguments(number("cx"), number("cy"), text("c1"), text("c2")),
                            [&](double cx, double cy, const std::string& c1, const std::string& c2) {
                              return cmd_burst(c.shell, c.ctx, cx, cy, c1, c2);
                            });
            }},
    Command{"dismiss", false,
            [](const Call& c) {
              // A key left out and an explicit null both arrive as an empty optional, which the
              // body can tell apart from false.
              return c.with(arguments(optional_flag("restoreFocus")), [&](std::optional<bool> restore_focus) {
                return cmd_dismiss(c.shell, c.ctx, restore_focus);
              });
            }},
    Command{"sign_in", true,
            [](const Call& c) {
              return c.with(arguments(text("provider")),
                            [&](const std::string& provider) { return cmd_sign_in(c.shell, c.ctx, provider); });
            }},
    Command{"sign_out", false, [](const Call& c) { return cmd_sign_out(c.ctx); }},
    Command{"qr_matrix", false,
            [](const Call& c) {
              return c.with(arguments(text("text")), [](const std::string& text) { return cmd_qr_matrix(text); });
            }},
    Command{"secret_set", false,
            [](const Call& c) {
              // All three are strings, so the compiler would not notice a swapped pair: the order
              // here and in the lambda must stay the same.
              return c.with(arguments(text("host"), text("name"), text("value")),
                            [&](const std::string& host, const std::string& name, const std::string& value) {
                              return cmd_secret_set(c.ctx, host, name, value);
                            });
            }},
    Command{"close_burst", false, [](const Call& c) { return cmd_close_burst(c.shell, c.ctx); }},
    Command{"auth_status", false, [](const Call& c) { return cmd_auth_status(c.ctx); }},
    Command{"secret_list", false, [](const Call& c) { return cmd_secret_list(c.ctx); }},
    Command{"trigger_test", false, [](const Call& c) { return cmd_trigger_test(c.shell, c.ctx); }},
    Command{"get_settings", false, [](const Call& c) { return cmd_get_settings(c.ctx); }},
    Command{"set_settings", false,
            [](const Call& c) -> CommandResult {
              // Reads by the field list instead of fixed specs, so the keys this command takes
              // follow kSettingsFields.
              auto settings = settings_from(c);
              if (!settings) return fail(std::move(settings).error());
              return cmd_set_settings(c.shell, c.ctx, std::move(*settings));
            }},
    Command{"run_pipeline", true,
            [](const Call& c) {
              // steps is only checked for presence: any JSON kind passes, even null, and the body
              // sees the value inside args without a copy. config is copied into its optional, and
              // a null there counts as left out.
              return c.with(arguments(text("runId"), text("actionId"), optional_text("label"), optional_text("defHash"),
                                      value("steps"), text("input"), optional_value("config")),
                            [&](const std::string& run_id, const std::string& action_id,
                                const std::optional<std::string>& label, const std::optional<std::string>& def_hash,
                                const json& steps, const std::string& input, const std::optional<json>& config) {
                              return cmd_run_pipeline(c.shell, c.ctx, run_id, action_id, label, def_hash, steps, input,
                                                      config);
                            });
            }},
    Command{"send_feedback", true,
            [](const Call& c) {
              return c.with(arguments(text("kind"), optional_text("name"), optional_text("email"), text("body"),
                                      flag("includeDiagnostics")),
                            [&](const std::string& kind, const std::optional<std::string>& name,
                                const std::optional<std::string>& email, const std::string& body,
                                bool include_diagnostics) {
                              return cmd_send_feedback(c.ctx, kind, name, email, body, include_diagnostics);
                            });
            }},
    Command{"open_external", true,
            [](const Call& c) {
              return c.with(arguments(text("url")), [&](const std::string& url) { return cmd_open_external(c.ctx, url); });
            }},
    Command{"secret_delete", false,
            [](const Call& c) {
              return c.with(arguments(text("host"), text("name")), [&](const std::string& host, const std::string& name) {
                return cmd_secret_delete(c.ctx, host, name);
              });
            }},
    Command{"receipts_list", false, [](const Call& c) { return cmd_receipts_list(c.ctx); }},
    Command{"open_dashboard", true,
            [](const Call& c) {
              return c.with(arguments(optional_text("section")), [&](const std::optional<std::string>& section) {
                return cmd_open_dashboard(c.ctx, section);
              });
            }},
    Command{"receipts_flush", true, [](const Call& c) { return cmd_receipts_flush(c.ctx); }},
    Command{"receipt_ingest", false,
            [](const Call& c) {
              // The receipt may be any JSON value at this point; only its presence is checked
              // before the body gets it.
              return c.with(arguments(text("actionId"), text("label"), value("receipt")),
                            [&](const std::string& action_id, const std::string& label, const json& receipt) {
                              return cmd_receipt_ingest(c.ctx, action_id, label, receipt);
                            });
            }},
    Command{"get_diagnostics", false, [](const Call& c) { return cmd_get_diagnostics(c.ctx); }},
    Command{"set_tester_mode", false,
            [](const Call& c) {
              return c.with(arguments(flag("isTester")),
                            [&](bool is_tester) { return cmd_set_tester_mode(c.shell, c.ctx, is_tester); });
            }},
    Command{"kill_hook_debug", false, [](const Call& c) { return cmd_kill_hook_debug(c.ctx); }},
    Command{"pipeline_cancel", false, [](const Call& c) { return cmd_pipeline_cancel(c.ctx); }},
    Command{"copy_diagnostics", false, [](const Call& c) { return cmd_copy_diagnostics(c.shell, c.ctx); }},
    Command{"agents_installed", false, [](const Call& c) { return cmd_agents_installed(c.ctx); }},
    Command{"action_fetch_info", false, [](const Call& c) { return cmd_action_fetch_info(c.ctx); }},
    Command{"set_clipboard_result", false,
            [](const Call& c) {
              return c.with(arguments(text("text")),
                            [&](const std::string& text) { return cmd_set_clipboard_result(c.shell, c.ctx, text); });
            }},
    Command{"start_update_from_popover", false,
            [](const Call& c) { return cmd_start_update_from_popover(c.shell, c.ctx); }},
    Command{"copy_share_link", true,
            [](const Call& c) {
              return c.with(arguments(text("url")), [&](const std::string& url) { return cmd_copy_share_link(c.ctx, url); });
            }},
    Command{"uncopy_share_link", true,
            [](const Call& c) {
              return c.with(arguments(text("url")),
                            [&](const std::string& url) { return cmd_uncopy_share_link(c.ctx, url); });
            }},
};

// Exact, case-sensitive match over the table; the first row with the name wins. The pointer refers
// to the constant table, so a pool task may hold it after the invocation has ended.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

// Runs the command; an exception that escapes its body becomes the rejection.
CommandResult run_guarded(const Command& command, const Call& call) {
  // Arguments are read inside run as well, so an exception from reading or from the body ends up
  // here. One with the text "disk full" from secret_list becomes "command secret_list failed: disk
  // full".
  try {
    return command.run(call);
  } catch (const std::exception& e) {
    return fail(std::string("command ") + std::string(command.name) + " failed: " + e.what());
  }
}

// Extracts, runs and answers: the reply is sent exactly once, whatever happens in between.
void serve(const Command& command, const Call& call, const shell::Reply& reply) {
  // The result is complete before the reply is touched, and the branch below then makes one of the
  // two calls.
  CommandResult result = run_guarded(command, call);
  if (result)
    reply.resolve(*result);
  else
    reply.reject(result.error());
}

}  // namespace

std::vector<std::string_view> command_names() {
  // The views refer to the string literals in the table, so they stay valid after the vector is
  // gone.
  std::vector<std::string_view> names;
  for (const auto& command : kCommands) names.push_back(command.name);
  return names;
}

bool invoke_handler(shell::Shell& shell, AppCtx& ctx, const shell::Invocation& call, const shell::Reply& reply) {
  const Command* command = find_command(call.command);
  // The reply is left untouched here, because the shell answers an unknown name itself. From this
  // point on the function returns true, and the answer is given on this side.
  if (!command) return false;
  if (!command->async) {
    // Served before returning, so Call can refer to the caller's arguments directly.
    serve(*command, Call{shell, ctx, command->name, call.args}, reply);
    return true;
  }
  // The task owns a copy of the arguments; shell and context live for the whole process.
  try {
    // Call holds references, so it is built inside the task, over the task's own copy of the
    // arguments; the caller's invocation may be gone by then. For the same reason the name comes
    // from the table row and not from the invocation.
    spawn_blocking([&shell, &ctx, command, args = call.args, reply] {
      serve(*command, Call{shell, ctx, command->name, args}, reply);
    });
  } catch (const std::exception& e) {
    // A task that could not be started would leave the page's promise open, so the failure is sent
    // as a rejection.
    reply.reject(std::string("command ") + std::string(command->name) + " could not start: " + e.what());
  }
  return true;
}
