#pragma once
// The command-line agent programs a module may delegate to: which of them are installed, and one
// delegation as a child process with the prompt on its input and the reply on its output.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/time_source.h"
#include "skerrow/result.h"
#include "skerrow/wire.h"

namespace agents {

inline constexpr std::size_t kMaxReplyBytes = 2'097'152;
inline constexpr std::size_t kMaxErrorBytes = 4'096;
// What the desktop host gives every delegation.
inline constexpr std::chrono::milliseconds kDelegateBudget{110'000};

struct DelegateFail {
  struct NotAllowlisted {
    std::string agent;
  };
  struct NotInstalled {
    std::string agent;
  };
  struct BudgetElapsed {
    std::chrono::milliseconds budget;
  };
  struct ReplyTooLarge {
    std::size_t limit = kMaxReplyBytes;
  };
  struct Failed {
    std::string text;
  };
  using Kind = std::variant<NotAllowlisted, NotInstalled, BudgetElapsed, ReplyTooLarge, Failed>;
  Kind kind;

  template <typename K>
    requires(!std::is_same_v<std::decay_t<K>, DelegateFail>)
  DelegateFail(K k) : kind(std::move(k)) {}

  // "agent not allowlisted: claudE", "agent budget elapsed (110s)", ...
  std::string message() const;
};

struct Reply {
  std::string text;
  std::string served_by;  // "claude", "claude/opus+high", "codex"
};

// The model a tier asks of the claude program.
const char* model_for_tier(skerrow::Tier tier);

// Supported agents whose program is a regular file in some PATH directory, claude before codex.
std::vector<std::string> installed();

// The program's arguments and served-by label for a supported agent; nothing for any other name.
struct Invocation {
  std::vector<std::string> args;
  std::string label;
};
std::optional<Invocation> invocation_for(const std::string& agent, std::optional<skerrow::Tier> tier,
                                         skerrow::Effort effort);

// Runs the agent on the prompt and blocks until it ends, the budget runs out on `clock` or it
// fails.
skerrow::Result<Reply, DelegateFail> delegate(const std::string& agent, const std::string& prompt,
                                              std::optional<skerrow::Tier> tier, skerrow::Effort effort,
                                              std::chrono::milliseconds budget, const TimeSource& clock);

}  // namespace agents
