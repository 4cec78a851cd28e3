/*
 * Passes the wanted autostart state to the shell and logs the outcome; a failure goes no further
 * than the log.
 */
#include "app/autostart_setting.h"

#include <string>

#include "common/log.h"
#include "shell/shell.h"

void apply_autostart(shell::Shell& shell, bool enabled, const Logger& log) {
  if (auto set = shell.set_autostart(enabled); !set)
    log.log_line(std::string("autostart: ") + (enabled ? "enable" : "disable") + " failed: " + set.error());
  else
    log.log_line(std::string("autostart: ") + (enabled ? "enabled" : "disabled"));
}
