#pragma once
// Start at login follows the `autostart` setting at start-up and after every save.
class Logger;
namespace shell {
class Shell;
}

// Turns start at login on or off through the shell and logs the outcome; nothing is retried.
void apply_autostart(shell::Shell& shell, bool enabled, const Logger& log);
