#pragma once
// The bodies of the page commands, grouped by the module that owns them. The dispatcher
// (commands.cpp) matches the name, extracts and type-checks the arguments, and calls these.
// Async commands are called on a worker thread; all others on the thread that delivered the call.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "context/app_ctx.h"
#include "app/command_result.h"
#include "shell/shell.h"

// Owned by the command surface itself (commands.cpp).
CommandResult cmd_log(AppCtx& ctx, const std::string& message);
CommandResult cmd_sign_out(AppCtx& ctx);
CommandResult cmd_auth_status(AppCtx& ctx);
CommandResult cmd_pipeline_cancel(AppCtx& ctx);
CommandResult cmd_trigger_test(shell::Shell& shell, AppCtx& ctx);
CommandResult cmd_open_external(AppCtx& ctx, const std::string& url);
CommandResult cmd_open_dashboard(AppCtx& ctx, const std::optional<std::string>& section);
CommandResult cmd_action_fetch_info(AppCtx& ctx);
CommandResult cmd_qr_matrix(const std::string& text);

// Settings and diagnostics.
CommandResult cmd_get_settings(AppCtx& ctx);
CommandResult cmd_set_settings(shell::Shell& shell, AppCtx& ctx, const Settings& wanted);
CommandResult cmd_get_diagnostics(AppCtx& ctx);
CommandResult cmd_copy_diagnostics(shell::Shell& shell, AppCtx& ctx);

// Sign-in and device secrets.
CommandResult cmd_sign_in(shell::Shell& shell, AppCtx& ctx, const std::string& provider);  // async
CommandResult cmd_secret_set(AppCtx& ctx, const std::string& host, const std::string& name, const std::string& value);
CommandResult cmd_secret_list(AppCtx& ctx);
CommandResult cmd_secret_delete(AppCtx& ctx, const std::string& host, const std::string& name);

// Pipeline runner and receipts.
CommandResult cmd_run_pipeline(shell::Shell& shell, AppCtx& ctx, const std::string& run_id, const std::string& action_id,
                               const std::optional<std::string>& label, const std::optional<std::string>& def_hash,
                               const nlohmann::json& steps, const std::string& input,
                               const std::optional<nlohmann::json>& config);  // async
CommandResult cmd_receipts_list(AppCtx& ctx);
CommandResult cmd_receipts_flush(AppCtx& ctx);  // async
CommandResult cmd_receipt_ingest(AppCtx& ctx, const std::string& action_id, const std::string& label,
                                 const nlohmann::json& receipt);
CommandResult cmd_agents_installed(AppCtx& ctx);

// Selection trigger, paste-back and burst.
CommandResult cmd_apply(shell::Shell& shell, AppCtx& ctx, const std::string& text);
CommandResult cmd_dismiss(shell::Shell& shell, AppCtx& ctx, std::optional<bool> restore_focus);
CommandResult cmd_set_clipboard_result(shell::Shell& shell, AppCtx& ctx, const std::string& text);
// The share panel's link on the clipboard (async: they wait on the clipboard's owner).
CommandResult cmd_copy_share_link(AppCtx& ctx, const std::string& url);
CommandResult cmd_uncopy_share_link(AppCtx& ctx, const std::string& url);
CommandResult cmd_burst(shell::Shell& shell, AppCtx& ctx, double cx, double cy, const std::string& c1,
                        const std::string& c2);
CommandResult cmd_close_burst(shell::Shell& shell, AppCtx& ctx);
CommandResult cmd_kill_hook_debug(AppCtx& ctx);

// Feedback, menu and updates.
CommandResult cmd_send_feedback(AppCtx& ctx, const std::string& kind, const std::optional<std::string>& name,
                                const std::optional<std::string>& email, const std::string& body,
                                bool include_diagnostics);  // async
CommandResult cmd_set_tester_mode(shell::Shell& shell, AppCtx& ctx, bool is_tester);
CommandResult cmd_start_update_from_popover(shell::Shell& shell, AppCtx& ctx);
