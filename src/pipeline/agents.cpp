/*
 * Runs a known agent program as a child process and turns its output into a reply or a typed
 * failure. A delegation first maps the agent name to arguments and a label, then spawns the child
 * with three pipes on its standard streams. One detached thread feeds the prompt and two more
 * collect output and errors through futures, while the calling thread polls for the child's end
 * and the budget. The futures are read after the child has been reaped; on a timeout they are
 * abandoned, and the threads own their descriptors, so nothing they use dies with the call.
 */
#include "pipeline/agents.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include "skerrow/duration.h"
#include "common/detached_thread.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

extern char** environ;

namespace agents {

namespace {

constexpr std::array<const char*, 2> kAgents{"claude", "codex"};
constexpr std::chrono::milliseconds kPollEvery{50};

// Merges the call operators of several lambdas so that std::visit picks one by the alternative's
// type; an alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

struct Pipe {
  UniqueFd read, write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other children spawned meanwhile; a stray copy of a
  // write end would hold back the end of file the reader waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads until the end or `limit` bytes; a read failure keeps what arrived. Closes the pipe.
std::string read_up_to(UniqueFd fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Writes the whole prompt and closes the pipe. A closed reader must not end the program with
// SIGPIPE, so the signal is blocked on this thread and any that is raised is taken back.
void write_all(UniqueFd fd, std::string prompt) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The old mask is never restored, so this function needs a thread of its own that ends with it.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::size_t at = 0;
  bool broken = false;
  while (at < prompt.size()) {
    ssize_t n = ::write(fd.get(), prompt.data() + at, prompt.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  // Closing is what tells the agent that the prompt is complete.
  fd.reset();
  if (broken) {
    timespec zero{0, 0};
    // The zero timeout takes a pending SIGPIPE without waiting for one.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
}

// A reader on its own thread; the caller may wait for its bytes or leave it to finish alone.
std::future<std::string> start_reader(UniqueFd fd, std::size_t limit) {
  // A packaged_task can't be copied, so the thread's lambda shares it by pointer. Its future,
  // unlike one from std::async, doesn't block when destroyed, which lets a timed-out delegation
  // return at once.
  auto task = std::make_shared<std::packaged_task<std::string()>>(
      [fd = std::make_shared<UniqueFd>(std::move(fd)), limit] { return read_up_to(std::move(*fd), limit); });
  auto done = task->get_future();
  spawn_detached([task] { (*task)(); });
  return done;
}

// Blocks until the reader is done; an exception from it becomes an empty text. The future can be
// collected once.
std::string collect(std::future<std::string>& reader) {
  try {
    return reader.get();
  } catch (...) {
    return {};
  }
}

// A path search entry: empty means the current directory.
std::vector<std::string> search_dirs(const std::string& path) {
  // "/usr/bin::/bin" gives "/usr/bin", "." and "/bin"; an empty path gives just ".".
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = path.find(':', start);
    std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    dirs.push_back(entry.empty() ? "." : entry);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

}  // namespace

std::string DelegateFail::message() const {
  return std::visit(
      Overloaded{
          [](const NotAllowlisted& f) { return "agent not allowlisted: " + f.agent; },
          [](const NotInstalled& f) { return "agent not installed: " + f.agent; },
          [](const BudgetElapsed& f) {
            return "agent budget elapsed (" + skerrow::format_duration(skerrow::Duration::from_chrono(f.budget)) + ")";
          },
          [](const ReplyTooLarge& f) { return "agent reply exceeds " + std::to_string(f.limit) + " bytes"; },
          [](const Failed& f) { return "agent failed: " + f.text; },
      },
      kind);
}

const char* model_for_tier(skerrow::Tier tier) {
  switch (tier) {
    case skerrow::Tier::Fast: return "haiku";
    case skerrow::Tier::Balanced: return "sonnet";
    case skerrow::Tier::Best: return "opus";
  }
  return "haiku";
}

std::vector<std::string> installed() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const auto dirs = search_dirs(path);
  std::vector<std::string> found;
  for (const char* agent : kAgents) {
    for (const auto& dir : dirs) {
      struct stat st {};
      // stat follows symbolic links, so a link to a regular file counts.
      if (::stat((dir + "/" + agent).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found.emplace_back(agent);
        break;
      }
    }
  }
  return found;
}

// Effort matters only when a tier is given: claude with Best and High is labelled
// "claude/opus+high", but without a tier plain "claude". For codex both are ignored.
std::optional<Invocation> invocation_for(const std::string& agent, std::optional<skerrow::Tier> tier,
                                         skerrow::Effort effort) {
  if (agent == "claude") {
    Invocation inv{{"-p", "--output-format", "text"}, "claude"};
    if (tier) {
      const std::string model = model_for_tier(*tier);
      inv.args.insert(inv.args.end(), {"--model", model});
      inv.label = "claude/" + model;
      if (effort == skerrow::Effort::High) {
        inv.args.insert(inv.args.end(), {"--append-system-prompt", "Think carefully before answering."});
        inv.label += "+high";
      }
    }
    return inv;
  }
  if (agent == "codex") return Invocation{{"exec", "-"}, "codex"};
  return std::nullopt;
}

skerrow::Result<Reply, DelegateFail> delegate(const std::string& agent, const std::string& prompt,
                                              std::optional<skerrow::Tier> tier, skerrow::Effort effort,
                                              std::chrono::milliseconds budget, const TimeSource& clock) {
  using skerrow::fail;
  auto inv = invocation_for(agent, tier, effort);
  if (!inv) return fail(DelegateFail(DelegateFail::NotAllowlisted{agent}));

  const auto started = clock.now();
  auto in = make_pipe(), out = make_pipe(), err = make_pipe();
  if (!in || !out || !err) return fail(DelegateFail(DelegateFail::NotInstalled{agent}));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(agent.c_str()));
  // These pointers refer into inv->args, which must stay unchanged until the spawn.
  for (auto& a : inv->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, agent.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(DelegateFail(DelegateFail::NotInstalled{agent}));
  // The child holds its own copies; ours would keep the pipes open past its end.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  // The prompt goes out on a thread of its own, so an agent that never reads its input cannot
  // hold the delegation past its budget.
  spawn_detached([fd = std::make_shared<UniqueFd>(std::move(in->write)), prompt] { write_all(std::move(*fd), prompt); });
  // The extra byte tells a reply of exactly the limit, which is accepted, from a longer one.
  auto reply = start_reader(std::move(out->read), kMaxReplyBytes + 1);
  auto errors = start_reader(std::move(err->read), kMaxErrorBytes);

  while (true) {
    int status = 0;
    // Returns 0 while the child still runs; that and EINTR fall through to the budget check.
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno != EINTR) return fail(DelegateFail(DelegateFail::Failed{std::strerror(errno)}));
    if (ended == pid) {
      std::string text = collect(reply);
      std::string error_text = collect(errors);
      // Checked before the exit code: once the reader stops at its limit the pipe closes, and the
      // agent may fail just from writing on.
      if (text.size() > kMaxReplyBytes) return fail(DelegateFail(DelegateFail::ReplyTooLarge{}));
      // A child ended by a signal has no exit code and is reported as -1.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code == 0) return Reply{utf8_lossy(text), inv->label};
      return fail(DelegateFail(DelegateFail::Failed{agent + " exited " + std::to_string(code) + ": " +
                                                    std::string(trim_unicode(utf8_lossy(error_text)))}));
    }
    // Tested after waitpid, so an agent found finished in this round still delivers its reply even
    // if the budget has just run out.
    if (clock.now() - started >= budget) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child so that it doesn't stay a zombie; the wait is repeated when a
      // signal interrupts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(DelegateFail(DelegateFail::BudgetElapsed{budget}));
    }
    clock.sleep_for(kPollEvery);
  }
}

}  // namespace agents
