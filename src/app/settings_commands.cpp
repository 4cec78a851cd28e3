// The page commands that read and change the settings.
#include "app/autostart_setting.h"
#include "app/command_bodies.h"
#include "credentials/sync.h"

CommandResult cmd_get_settings(AppCtx& ctx) { return answer(settings_to_json(ctx.settings.get())); }

CommandResult cmd_set_settings(shell::Shell& shell, AppCtx& ctx, const Settings& wanted) {
  Settings next = wanted;
  next.settings_dirty = true;  // whatever changed: sync decides whether the account needs it
  // The file first, then the record in memory: a save that did not reach the disk changes
  // nothing, so what this session uses is what the next start reads.
  if (auto saved = persist_settings(ctx.settings_path, next, &ctx.logger); !saved) {
    ctx.logger.log_line("settings: not saved, the settings stay as they were (" + saved.error() + ")");
    return fail("the settings could not be saved (" + saved.error() + ")");
  }
  ctx.settings.set(next);
  apply_autostart(shell, next.autostart, ctx.logger);
  ctx.logger.log_line("settings saved: theme=" + next.theme + " lang=" + next.app_lang +
                      " autostart=" + (next.autostart ? "true" : "false"));
  settings_sync::start(ctx);
  return answer();
}
