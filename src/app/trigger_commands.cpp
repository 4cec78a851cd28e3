// The page commands of the selection trigger, the paste-back and the burst.
#include "selection/burst.h"
#include "app/command_bodies.h"
#include "selection/hotkey.h"
#include "selection/paste_back.h"
#include "selection/share_link.h"

// Replies with a bare answer() once apply returns; the reply carries no outcome of that call to
// the page.
CommandResult cmd_apply(shell::Shell& shell, AppCtx& ctx, const std::string& text) {
  apply(shell, ctx, text);
  return answer();
}

// A page that leaves out restore_focus gets the same dismissal as one that sends false.
CommandResult cmd_dismiss(shell::Shell& shell, AppCtx& ctx, std::optional<bool> restore_focus) {
  dismiss(shell, ctx, restore_focus.value_or(false));
  return answer();
}

CommandResult cmd_set_clipboard_result(shell::Shell& shell, AppCtx& ctx, const std::string& text) {
  set_clipboard_result(shell, ctx, text);
  return answer();
}

CommandResult cmd_copy_share_link(AppCtx& ctx, const std::string& url) {
  copy_share_link(ctx, url);
  return answer();
}

CommandResult cmd_uncopy_share_link(AppCtx& ctx, const std::string& url) {
  uncopy_share_link(ctx, url);
  return answer();
}

// burst gets the logger and the clock rather than the whole context; the coordinates and both
// strings pass through unchanged.
CommandResult cmd_burst(shell::Shell& shell, AppCtx& ctx, double cx, double cy, const std::string& c1,
                        const std::string& c2) {
  burst(shell, ctx.logger, ctx.os.clock, cx, cy, c1, c2);
  return answer();
}

CommandResult cmd_close_burst(shell::Shell& shell, AppCtx&) {
  close_burst(shell);
  return answer();
}

// Makes the same call as the tray's killhook entry, so both routes act alike.
CommandResult cmd_kill_hook_debug(AppCtx& ctx) {
  hotkey::kill_hook_debug(ctx.logger);
  return answer();
}
