#pragma once
// What a command body answers: its JSON result, or an error text that the page receives as the
// rejection of its promise.
#include <string>
#include <utility>

#include "shell/shell.h"

struct CommandResult {
  bool ok = true;
  shell::Json value;  // the result when ok (null for commands without one)
  std::string error;  // the rejection text when not ok

  static CommandResult answer(shell::Json value = nullptr) { return {true, std::move(value), {}}; }
  static CommandResult fail(std::string error) { return {false, nullptr, std::move(error)}; }
};
