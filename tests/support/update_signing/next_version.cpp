// A stand-in for the next release, packaged by the update tests. Started by the relaunch, it
// writes the start line of the next version to the program's log, says whether it found the
// single-instance name free and which arguments it got, and waits to be ended.
#include <unistd.h>

#include <string>

#include "common/log.h"
#include "common/paths.h"
#include "shell/single_instance.h"

int main(int argc, char** argv) {
  if (auto dir = app_log_dir()) init_log_file(*dir);
  Logger log;
  log.log_line("starting Tolvane " TOLVANE_NEXT_VERSION " on linux (build 0000000 @ 0)");
  auto instance = shell::SingleInstance::acquire(shell::SingleInstance::default_name());
  bool primary = instance.outcome() == shell::SingleInstance::Outcome::primary;
  log.log_line(std::string("next version: single instance ") + (primary ? "taken" : "not taken"));
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += std::string(" ") + argv[i];
  log.log_line("next version: arguments" + arguments);
  for (;;) ::pause();
}
