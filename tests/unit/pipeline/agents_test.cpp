/*
 * Checks how agents are found on PATH and run, using real shell scripts as the agents, so
 * processes, pipes and signals are real. AgentDir points PATH at a fresh folder and puts the old
 * value back, run() fills in the usual arguments, and fail_text() makes any outcome a comparable
 * string. PATH belongs to the whole process, so nested AgentDirs must end in reverse order, as
 * their scopes ensure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fake_time.h"
#include "pipeline/agents.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A temporary directory put in front of a PATH of its own; both undone at the end of the test.
class AgentDir {
 public:
  // With nullopt the new folder is the whole PATH, so agents installed on the machine cannot show
  // up in the result.
  explicit AgentDir(std::optional<std::string> path_rest = "/usr/bin:/bin") {
    // mkdtemp overwrites the XXXXXX in place, so the pattern needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "tolvane-agents-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("PATH")) old_ = old;
    std::string path = dir_.string();
    if (path_rest) path += ":" + *path_rest;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~AgentDir() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // An agent program: a shell script with this body.
  void script(const std::string& name, const std::string& body, bool executable = true) {
    auto file = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it. An existing script of that name is replaced.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

// A success is spelled out too, so an unexpected one shows up in the comparison instead of error()
// being called on a value.
std::string fail_text(const skerrow::Result<agents::Reply, agents::DelegateFail>& r) {
  return r ? "(success: " + r->text + ")" : r.error().message();
}

auto run(const std::string& agent, const std::string& prompt = "hi", std::chrono::milliseconds budget = 10s,
         const TimeSource& clock = *steady_time()) {
  return agents::delegate(agent, prompt, std::nullopt, skerrow::Effort::Low, budget, clock);
}

}  // namespace

TEST(AgentsInstalled, FindsRegularFilesInTableOrder) {
  {
    // Here only for its destructor, which restores the PATH that the next line removes.
    AgentDir unset;
    ::unsetenv("PATH");
    EXPECT_TRUE(agents::installed().empty());
  }
  {
    AgentDir dir(std::nullopt);
    // A folder with an agent's name does not count, while a file without the execute bit does.
    fs::create_directory(dir.path() / "claude");
    dir.script("codex", "exit 0", /*executable=*/false);
    EXPECT_EQ(agents::installed(), std::vector<std::string>{"codex"});
  }
  {
    AgentDir first(std::nullopt);
    // codex comes first on PATH, yet claude is listed first: the order is not that of the search.
    AgentDir second(first.path().string());  // PATH = second:first
    first.script("claude", "exit 0");
    second.script("codex", "exit 0");
    EXPECT_EQ(agents::installed(), (std::vector<std::string>{"claude", "codex"}));
  }
}

TEST(AgentsDelegate, ArgumentsAndLabels) {
  using skerrow::Effort;
  using skerrow::Tier;
  struct Case {
    std::string agent;
    std::optional<Tier> tier;
    Effort effort;
    std::vector<std::string> args;
    std::string label;
  };
  // High effort adds the system prompt only together with a tier; codex gets the same arguments
  // and label despite its tier and effort.
  const std::vector<Case> cases{
      {"claude", Tier::Best, Effort::High,
       {"-p", "--output-format", "text", "--model", "opus", "--append-system-prompt", "Think carefully before answering."},
       "claude/opus+high"},
      {"claude", Tier::Fast, Effort::Medium, {"-p", "--output-format", "text", "--model", "haiku"}, "claude/haiku"},
      {"claude", std::nullopt, Effort::High, {"-p", "--output-format", "text"}, "claude"},
      {"codex", Tier::Balanced, Effort::High, {"exec", "-"}, "codex"},
  };
  AgentDir dir;
  // Each argument on a line of its own, then the prompt read from standard input.
  dir.script("claude", "for a in \"$@\"; do echo \"$a\"; done; cat");
  dir.script("codex", "for a in \"$@\"; do echo \"$a\"; done; cat");
  for (const auto& c : cases) {
    auto r = agents::delegate(c.agent, "the prompt", c.tier, c.effort, 10s, *steady_time());
    ASSERT_TRUE(r) << fail_text(r);
    // For codex this gives "exec\n-\nthe prompt": the arguments, then standard input unchanged.
    std::string expected;
    for (const auto& a : c.args) expected += a + "\n";
    EXPECT_EQ(r->text, expected + "the prompt") << c.label;
    EXPECT_EQ(r->served_by, c.label);
  }
}

TEST(AgentsDelegate, FailuresAndTheirTexts) {
  AgentDir dir;
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // Error output is trimmed ("  oops " becomes "oops") and cut to 4096 of the 5000 bytes. A signal
  // is reported as -1, and 2097153 bytes is one over the reply limit, which fails even with exit
  // 0.
  const std::vector<Case> cases{
      {"non-zero exit", "echo '  oops ' >&2; exit 2", "agent failed: claude exited 2: oops"},
      {"signal", "kill -9 $$", "agent failed: claude exited -1: "},
      {"reply over the limit, exit 0", "head -c 2097153 /dev/zero", "agent reply exceeds 2097152 bytes"},
      {"error output cut at its limit", "head -c 5000 /dev/zero | tr '\\0' x >&2; exit 1",
       "agent failed: claude exited 1: " + std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    dir.script("claude", c.body);
    EXPECT_EQ(fail_text(run("claude")), c.expected) << c.what;
  }
  // Names are case-sensitive: "Claude" is refused although a claude script exists. codex is
  // allowed but has no script here, which assumes none in /usr/bin or /bin.
  EXPECT_EQ(fail_text(run("Claude")), "agent not allowlisted: Claude");
  EXPECT_EQ(fail_text(run("codex")), "agent not installed: codex");
  EXPECT_EQ(agents::DelegateFail(agents::DelegateFail::BudgetElapsed{110s}).message(), "agent budget elapsed (110s)");
}

TEST(AgentsDelegate, ReplyOfExactlyTheLimitIsReturnedInvalidBytesReplaced) {
  AgentDir dir;
  // Zero bytes are valid UTF-8, so none is replaced and the size stays exactly at the limit.
  dir.script("claude", "head -c 2097152 /dev/zero");
  auto r = run("claude");
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(r->text.size(), agents::kMaxReplyBytes);
  dir.script("claude", "printf 'a\\377b'");
  // Octal 377 is 0xFF, never valid in UTF-8, and becomes the three bytes of U+FFFD. The literal is
  // split because "\xBDb" would read the b as another hex digit.
  EXPECT_EQ(run("claude")->text, "a\xEF\xBF\xBD" "b");
}

TEST(AgentsDelegate, AgentThatHangsIsKilledAtItsBudget) {
  AgentDir dir;
  // With exec, sleep takes the shell's place, so killing that one process leaves no child holding
  // the pipes open.
  dir.script("claude", "exec sleep 30");
  // A prompt larger than a pipe holds, given to an agent that never reads it. The budget runs
  // out on the test's clock, which the delegation's polls move: no real wait for it.
  FakeTime clock;
  // Measured on the real clock, since the fake one jumps ahead without time passing.
  const auto start = std::chrono::steady_clock::now();
  auto r = run("claude", std::string(1 << 20, 'p'), agents::kDelegateBudget, clock);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fail_text(r), "agent budget elapsed (110s)");
  // FakeTime starts at time_point{}, so this difference is the total time slept on it.
  EXPECT_GE(clock.now() - TimeSource::time_point{}, agents::kDelegateBudget);
  EXPECT_LT(took, 20s);  // killed, not waited for until the agent's own end at 30 s
}
