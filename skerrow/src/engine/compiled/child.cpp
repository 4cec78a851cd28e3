// A build step runs as a tree: the supervisor (forked from the program, never exec'd) starts the
// program in a new process group and is a subreaper, so that whatever the compiler driver starts
// (cc1, as, collect2, ld) stays in that group and comes back to the supervisor when orphaned.
// The supervisor kills the group when the program closes its control pipe: on a stop, at the
// backstop time, and when the program dies in any way (the kernel closes the pipe then), which a
// parent-death signal could not promise (it follows the thread that forked, and reaches the
// driver only). The supervisor has a process group of its own too: a signal to the program's
// group (Ctrl+C or Ctrl+\ in a terminal, `timeout`, `kill -- -PGID`) would otherwise end it
// with the program, before it could end the tree, and leave cc1 compiling for nobody.
// The tree writes into a pipe that the supervisor reads, never into a file: a build that fills
// its disk still says so. The memory bound is a resource limit of every process of the tree.
// While memory is bounded the supervisor also watches the tree's address space: a process refused
// memory is taken to be at the bound only when it was seen close to it, since a driver that cannot
// fork or a machine short of memory says the same words far below it. Only what the child became
// at its exec is watched: before it, it is a copy of the program.
// The CPU bound is the supervisor's: it watches each process's CPU time as the scheduler counts
// it and ends the tree when one reaches the bound, so that the verdict does not hang on when the
// kernel's own limit, counted in whole ticks, lands. That limit stays as a backstop.
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "skerrow/engine/compiled.h"

namespace engine::compiled {
namespace {

// What is kept of the tree's output: its start, where a compiler names the first error, and its
// end, where it says why it gave up. Held on the supervisor's stack.
constexpr size_t kOutputHead = 8192;
constexpr size_t kOutputTail = 4096;
constexpr char kOutputGap[] = "\n[...]\n";

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// What the supervisor tells the program once the tree has ended.
struct Report {
  int started = 0;  // the program was forked
  int status = 0;   // wait status of the program
  int killed = 0;   // the supervisor killed the group on request
  int status_lost = 0;  // the program ended, but its wait status could not be had
  int over_cpu = 0;     // the supervisor saw a process of the tree reach the CPU bound, and ended the tree
  long peak_rss_kb = 0;
  long peak_vm_kb = 0;  // the largest VmPeak seen in the tree
  long cpu_us = 0;
  size_t output_bytes = 0;  // what follows the report: the kept output
};

void write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Closes every descriptor but `keep` (sorted), standard streams included: the supervisor
// outlives the fork, and must not hold another build's control pipe open, which would keep that
// build alive after the program. With the program's standard streams closed, 0 to 2 may be just
// such a pipe, made by another thread a moment before the fork.
void close_all_but(const int* keep, int count) {
  unsigned next = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned k = static_cast<unsigned>(keep[i]);
    if (k > next) syscall(SYS_close_range, next, k - 1, 0);
    if (k >= next) next = k + 1;
  }
  syscall(SYS_close_range, next, ~0u, 0);
}

// Every signal as a freshly started process has it: the program's handlers would do the
// program's work here, and an ignored SIGCHLD (which outlives exec, so whoever started the
// program may have left it) has the kernel reap the child, which then never comes back to
// waitpid. A blocked signal outlives exec as well: the compiler driver counts on its signals.
void reset_signals() {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &plain, nullptr);  // the C library's own refuse
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void nap_ms(long ms) {
  timespec t{ms / 1000, ms % 1000 * 1'000'000};
  nanosleep(&t, nullptr);
}

// A descriptor numbered 3 or above, in place of `fd`: with the program's standard streams closed,
// a new pipe takes their numbers, and the child's own streams, put there, would replace it.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// A close-on-exec pipe whose two ends are above the standard streams; either end stays -1 when it
// cannot be made.
void make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  read_end.fd = above_standard_streams(ends[0]);
  write_end.fd = above_standard_streams(ends[1]);
}

std::atomic<long> g_exec_delay_ms{0};

// ---- the tree's address space, as the supervisor sees it ----
// Raw calls and stack buffers only: the supervisor is a fork of a threaded program.

// How often the tree is looked at while memory is bounded: a look costs about a tenth of a
// millisecond of CPU, and cc1 grows by a few tens of megabytes at most in between, well inside
// the margin the bound is judged with.
constexpr int kSampleMs = 20;
// Processes looked at in one sample: a build's tree is the driver and two or three programs.
constexpr int kMostWatched = 64;

// A path under /proc, built without the allocator.
struct ProcPath {
  char text[64];
  size_t size = 0;
  void add(const char* s) {
    while (*s && size + 1 < sizeof text) text[size++] = *s++;
    text[size] = 0;
  }
  void add(long n) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (count > 0 && size + 1 < sizeof text) text[size++] = digits[--count];
    text[size] = 0;
  }
};

// Reads a small /proc file into `buf`, NUL-terminated; its length, 0 when it cannot be read.
size_t read_small(const char* path, char* buf, size_t size) {
  buf[0] = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buf[got] = 0;
  return got;
}

// "/proc/PID/" followed by `file`.
ProcPath proc_path(pid_t pid, const char* file) {
  ProcPath path;
  path.add("/proc/");
  path.add(static_cast<long>(pid));
  path.add("/");
  path.add(file);
  return path;
}

// The decimal number at `at`, which is moved past it.
long number_at(const char*& at) {
  long n = 0;
  for (; *at >= '0' && *at <= '9'; ++at) n = n * 10 + (*at - '0');
  return n;
}

// The high-water mark of a process's address space, in kB: what RLIMIT_AS is held against. 0 for
// one that has ended (a zombie has no address space to show).
long vm_peak_kb(pid_t pid) {
  char buf[4096];
  if (read_small(proc_path(pid, "status").text, buf, sizeof buf) == 0) return 0;
  const char* at = std::strstr(buf, "\nVmPeak:");
  if (!at) return 0;
  at += 8;
  while (*at == ' ' || *at == '\t') ++at;
  return number_at(at);
}

// Adds the children of `pid` to `pids` (up to `most`). A process's children are listed under the
// thread that started them; the programs a driver starts are single-threaded, and so are the
// driver and the supervisor, whose main thread stands for them.
void add_children(pid_t pid, pid_t* pids, int* count, int most) {
  ProcPath path = proc_path(pid, "task/");
  path.add(static_cast<long>(pid));
  path.add("/children");
  char buf[1024];
  read_small(path.text, buf, sizeof buf);
  long n = -1;
  for (const char* at = buf;; ++at) {
    if (*at >= '0' && *at <= '9') {
      n = (n < 0 ? 0 : n * 10) + (*at - '0');
      continue;
    }
    if (n > 0 && *count < most) pids[(*count)++] = static_cast<pid_t>(n);
    n = -1;
    if (!*at) return;
  }
}

// The CPU time a process has used, in clock ticks (hundredths of a second): user and system
// time of all its threads, as the scheduler counts them exactly. 0 for one that has ended.
long cpu_ticks(pid_t pid) {
  char buf[1024];
  if (read_small(proc_path(pid, "stat").text, buf, sizeof buf) == 0) return 0;
  // The name in parentheses may hold anything, parentheses and spaces too: the fields follow
  // its last ")", utime and stime being the 12th and 13th after it (the state is the 1st).
  const char* at = std::strrchr(buf, ')');
  for (int field = 0; at && *at && field < 12; ++at)
    if (*at == ' ') ++field;
  if (!at || !*at) return 0;
  const long utime = number_at(at);
  if (*at++ != ' ') return 0;
  return utime + number_at(at);
}

// What one look at the supervisor's descendants (the driver, what it started, and whatever was
// orphaned back to the supervisor) finds: a handful of small reads.
struct TreeSample {
  long peak_vm_kb = 0;       // the largest high-water mark of an address space
  long most_cpu_ticks = 0;   // the most CPU time one process has used
};

TreeSample sample_tree(pid_t self, bool memory, bool cpu) {
  pid_t pids[kMostWatched];
  int count = 0;
  add_children(self, pids, &count, kMostWatched);
  TreeSample sample;
  for (int i = 0; i < count; ++i) {
    if (memory) sample.peak_vm_kb = std::max(sample.peak_vm_kb, vm_peak_kb(pids[i]));
    if (cpu) sample.most_cpu_ticks = std::max(sample.most_cpu_ticks, cpu_ticks(pids[i]));
    add_children(pids[i], pids, &count, kMostWatched);
  }
  return sample;
}

// The tree's output as the supervisor keeps it: the first kOutputHead bytes, and the last
// kOutputTail of what came after them in a ring.
struct KeptOutput {
  char head[kOutputHead];
  char tail[kOutputTail];
  size_t head_size = 0;
  uint64_t tail_total = 0;  // bytes that went past the head

  void add(const char* data, size_t size) {
    const size_t to_head = std::min(size, kOutputHead - head_size);
    std::memcpy(head + head_size, data, to_head);
    head_size += to_head;
    for (size_t i = to_head; i < size; ++i) tail[tail_total++ % kOutputTail] = data[i];
  }

  // Reads what `fd` (non-blocking) holds now; false once every writer has closed it.
  bool drain(int fd) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        add(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;  // nothing more for now; 0 is the end of file
    }
  }

  size_t size() const {
    const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(tail_total, kOutputTail));
    return head_size + (tail_total > kOutputTail ? sizeof kOutputGap - 1 : 0) + tail_size;
  }

  void send(int fd) const {
    write_all(fd, head, head_size);
    if (tail_total <= kOutputTail) {
      write_all(fd, tail, static_cast<size_t>(tail_total));
      return;
    }
    write_all(fd, kOutputGap, sizeof kOutputGap - 1);
    const size_t start = static_cast<size_t>(tail_total % kOutputTail);
    write_all(fd, tail + start, kOutputTail - start);
    write_all(fd, tail, start);
  }
};

// What the supervisor needs beside the limits, worked out before the fork.
struct Watch {
  long cpu_bound_ticks = 0;  // the CPU bound in the clock ticks /proc counts in; 0: none
  long exec_delay_ms = 0;    // see delay_exec_for_tests
};

// The supervisor's whole life. Only async-signal-safe calls: it is a fork of a threaded program.
// Every descriptor it is given is above the standard streams (see above_standard_streams).
[[noreturn]] void supervise(char* const* argv, char* const* env, const char* dir, int ctl, int report, int out_read,
                            int out_write, int null_fd, const ChildLimits& limits, const Watch& watch) {
  int keep[] = {ctl, report, out_read, out_write, null_fd};
  std::sort(std::begin(keep), std::end(keep));
  close_all_but(keep, 5);
  // Standard streams of its own, which lead nowhere: a descriptor made from here on is never
  // 0 to 2, where the child's own streams go.
  for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
  setpgid(0, 0);
  // The supervisor ends as any process does, and only by a signal sent to it alone.
  reset_signals();
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  Report r;
  // Closed by the child's exec (or its end): until then the child is a copy of the program, whose
  // address space is not the build's, and is not measured.
  int exec_pipe[2];
  const pid_t child = pipe2(exec_pipe, O_CLOEXEC) == 0 ? _Fork() : -1;
  if (child == 0) {
    close(exec_pipe[0]);
    setpgid(0, 0);
    // Should the supervisor itself be killed, the driver at least goes with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (limits.memory_bytes) {
      const rlimit as{limits.memory_bytes, limits.memory_bytes};
      setrlimit(RLIMIT_AS, &as);
    }
    if (limits.cpu_seconds) {
      // A backstop well past the bound, which the supervisor holds the tree to: the kernel
      // sends SIGXCPU when its tick-sampled count reaches the limit, and a busy machine makes
      // that count run ahead of the exact one, by a tenth and more of the bound.
      const rlimit cpu{2 * limits.cpu_seconds + 5, 2 * limits.cpu_seconds + 10};
      setrlimit(RLIMIT_CPU, &cpu);
    }
    setpriority(PRIO_PROCESS, 0, 10);
    if (chdir(dir) != 0) _exit(127);
    dup2(null_fd, 0);
    dup2(out_write, 1);
    dup2(out_write, 2);
    if (watch.exec_delay_ms > 0) nap_ms(watch.exec_delay_ms);
    execve(argv[0], argv, env);
    _exit(127);
  }
  // Only the tree writes into the pipe: its end of file says that every writer has gone.
  close(out_write);
  fcntl(out_read, F_SETFL, fcntl(out_read, F_GETFL) | O_NONBLOCK);
  KeptOutput output;
  bool output_open = true;
  if (child > 0) {
    r.started = 1;
    close(exec_pipe[1]);
    int exec_read = exec_pipe[0];
    setpgid(child, child);  // also here, so the group exists before the kill below can need it
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    const bool watch_memory = limits.memory_bytes != 0, watch_cpu = watch.cpu_bound_ticks != 0;
    const pid_t self = getpid();
    for (;;) {
      // The pipes only while they are open: a closed one would wake every poll.
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = {ctl, POLLIN, 0};
      if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
      if (exec_read >= 0) fds[count++] = {exec_read, POLLIN, 0};
      if (output_open) fds[count++] = {out_read, POLLIN, 0};
      poll(fds, count, watch_memory || watch_cpu || pidfd < 0 ? kSampleMs : -1);
      if (output_open) output_open = output.drain(out_read);
      if (exec_read >= 0) {
        char byte;
        const ssize_t n = read(exec_read, &byte, 1);  // nothing is ever written: 0 is the exec
        if (n == 0 || (n < 0 && errno != EINTR)) {
          close(exec_read);
          exec_read = -1;
        }
      }
      if (exec_read < 0 && (watch_memory || watch_cpu)) {
        const TreeSample seen = sample_tree(self, watch_memory, watch_cpu);
        r.peak_vm_kb = std::max(r.peak_vm_kb, seen.peak_vm_kb);
        if (watch_cpu && seen.most_cpu_ticks >= watch.cpu_bound_ticks) {
          kill(-child, SIGKILL);
          r.over_cpu = 1;
          while (waitpid(child, &r.status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
      }
      const pid_t ended = waitpid(child, &r.status, WNOHANG);
      if (ended == child) break;
      if (ended < 0 && errno != EINTR) {  // gone without a status: its end is not known
        r.status_lost = 1;
        break;
      }
      if (fds[0].revents) {  // the program closed the pipe, or died
        kill(-child, SIGKILL);
        r.killed = 1;
        while (waitpid(child, &r.status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
    }
    // Whatever the driver left running goes with it; orphans come back here to be reaped.
    kill(-child, SIGKILL);
    for (int waited = 0; waited < 500;) {
      const pid_t done = waitpid(-1, nullptr, WNOHANG);
      if (done < 0 && errno == ECHILD) break;
      if (done == 0) {
        nap_ms(10);
        ++waited;
      }
    }
  }
  // Every writer has ended by now, unless one outlived the wait above: what it wrote is taken
  // without waiting for it.
  if (output_open) output.drain(out_read);
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  r.peak_rss_kb = ru.ru_maxrss;
  r.cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  r.output_bytes = output.size();
  write_all(report, &r, sizeof r);
  output.send(report);
  _exit(0);
}

bool mentions(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// A driver that could not start or run one of its own programs: what it names is missing or
// broken, or the machine had no room for another process. Never the address-space bound: a
// driver is small, and a fork is refused for the machine's memory, not the process's.
constexpr std::initializer_list<const char*> kCannotStartProgram = {
    "vfork", "fork:", "cannot fork", "Cannot fork", "posix_spawn", "cannot execute", "execvp",
    "error trying to exec", "installation problem"};

// Words of a process refused memory: cc1's ("out of memory allocating N bytes", "virtual memory
// exhausted"), ld's ("memory exhausted"), and the C library's.
constexpr std::initializer_list<const char*> kRefusedMemory = {"out of memory", "Out of memory", "memory exhausted",
                                                               "Cannot allocate memory"};

// What the output says of memory: whether a process of the tree was refused it (not a driver
// failing to start a program), and the largest request such a line names.
struct MemorySaid {
  bool refused = false;
  uint64_t request = 0;  // bytes; 0 when no line names one
};

MemorySaid memory_said(const std::string& output) {
  MemorySaid said;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (!mentions(line, kRefusedMemory) || mentions(line, kCannotStartProgram)) continue;
    said.refused = true;
    constexpr std::string_view kAllocating = "allocating ";
    const size_t at = line.find(kAllocating);
    if (at == std::string::npos) continue;
    uint64_t bytes = 0;
    for (size_t i = at + kAllocating.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      bytes = bytes * 10 + static_cast<uint64_t>(line[i] - '0');
    said.request = std::max(said.request, bytes);
  }
  return said;
}

// A process refused memory was refused by the bound when what it held plus what it asked for
// comes close to the bound. The margin of an eighth covers what the sampling misses: the growth
// since the last look, and an allocator rounding a request up. A request that is not named is
// taken to be at most what the process held: a program asks for a large block by doubling one it
// holds (cc1, refused at a bound of 768 MB, held 665 MB and had asked for 128 MB, naming neither).
bool at_memory_bound(const MemorySaid& said, uint64_t peak_bytes, uint64_t bound) {
  if (bound == 0 || !said.refused) return false;
  const uint64_t request = said.request ? said.request : peak_bytes;
  return peak_bytes + request >= bound - bound / 8;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& dir, const ChildLimits& limits,
                      const std::atomic<bool>& stop) {
  ChildResult result;
  Fd null_fd{above_standard_streams(open("/dev/null", O_RDONLY | O_CLOEXEC))};
  Fd ctl_read, ctl_write, report_read, report_write, out_read, out_write;
  make_pipe(ctl_read, ctl_write);
  make_pipe(report_read, report_write);
  make_pipe(out_read, out_write);
  if (null_fd.fd < 0 || ctl_read.fd < 0 || ctl_write.fd < 0 || report_read.fd < 0 || report_write.fd < 0 ||
      out_read.fd < 0 || out_write.fd < 0) {
    result.output = "cannot set up the build's process";
    return result;
  }

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* path = std::getenv("PATH");
  std::vector<std::string> env_text = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "LC_ALL=C",
                                       "TMPDIR=" + dir};
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  Watch watch;
  watch.cpu_bound_ticks = static_cast<long>(limits.cpu_seconds) * sysconf(_SC_CLK_TCK);
  watch.exec_delay_ms = g_exec_delay_ms.load();
  const pid_t supervisor = fork();
  if (supervisor == 0)
    supervise(args.data(), env.data(), dir.c_str(), ctl_read.fd, report_write.fd, out_read.fd, out_write.fd, null_fd.fd,
              limits, watch);
  if (supervisor < 0) {
    result.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
    return result;
  }
  for (Fd* fd : {&ctl_read, &report_write, &out_read, &out_write, &null_fd}) fd->reset();

  // Read the report and the output after it to the end; a stop or the backstop closes the
  // control pipe, and the supervisor then kills the group and reports all the same.
  const auto deadline = std::chrono::steady_clock::now() + limits.wall;
  bool stopped = false;
  std::string said;
  for (;;) {
    pollfd p{report_read.fd, POLLIN, 0};
    const int ready = poll(&p, 1, ctl_write.fd >= 0 ? 100 : -1);
    if (ready > 0) {
      char chunk[4096];
      const ssize_t n = read(report_read.fd, chunk, sizeof chunk);
      if (n > 0) said.append(chunk, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      continue;
    }
    if (ctl_write.fd >= 0 && (stop.load() || std::chrono::steady_clock::now() > deadline)) {
      stopped = stop.load();
      ctl_write.reset();
    }
  }
  int ignored = 0;
  while (waitpid(supervisor, &ignored, 0) < 0 && errno == EINTR) {
  }

  Report r;
  const bool reported = said.size() >= sizeof r;
  if (reported) {
    std::memcpy(&r, said.data(), sizeof r);
    result.output = said.substr(sizeof r, r.output_bytes);
  }
  result.cpu_seconds = static_cast<double>(r.cpu_us) / 1e6;
  result.peak_rss_bytes = static_cast<uint64_t>(r.peak_rss_kb) * 1024;
  result.peak_address_space_bytes = static_cast<uint64_t>(r.peak_vm_kb) * 1024;
  if (!reported || !r.started) {
    result.end = ChildResult::End::NotStarted;
    if (result.output.empty()) result.output = std::string("cannot start ") + argv[0];
    return result;
  }
  if (r.status_lost) {
    // Nothing says how it ended, so nothing is held against the module.
    result.end = ChildResult::End::Crashed;
    return result;
  }
  const int st = r.status;
  // A bound counts only when the tree was seen to reach it: the words alone also come from a
  // signal sent from outside or a machine short of memory.
  const bool cpu_said = (WIFSIGNALED(st) && WTERMSIG(st) == SIGXCPU) || mentions(result.output, {"CPU time limit exceeded"});
  if (r.killed) {
    result.end = stopped ? ChildResult::End::Stopped : ChildResult::End::OverWall;
  } else if (r.over_cpu) {
    result.end = ChildResult::End::OverCpu;
  } else if (limits.cpu_seconds && cpu_said && result.cpu_seconds >= limits.cpu_seconds) {
    // The kernel's backstop, where the supervisor could not watch: the tree's time tells a
    // process that used up its time from one sent SIGXCPU from outside.
    result.end = ChildResult::End::OverCpu;
  } else if (at_memory_bound(memory_said(result.output), result.peak_address_space_bytes, limits.memory_bytes)) {
    result.end = ChildResult::End::OverMemory;
  } else if (WIFSIGNALED(st)) {
    result.end = ChildResult::End::Crashed;
  } else {
    result.end = ChildResult::End::Exited;
    result.exit_code = WEXITSTATUS(st);
  }
  return result;
}

Fault fault_of(const ChildResult& r) {
  switch (r.end) {
    case ChildResult::End::OverMemory:
    case ChildResult::End::OverCpu:
      return Fault::Input;
    case ChildResult::End::Exited:
      // A failure without a word shows nothing of the module: the words went where they could
      // not be kept, or the program was ended before it could say anything.
      if (r.output.find_first_not_of(" \t\r\n") == std::string::npos) return Fault::Elsewhere;
      // 126 and 127: the program could not be run. What gets here was not seen at a bound, so its
      // memory or CPU words are the machine's or a signal's from outside; gcc's driver says
      // "Killed signal terminated program cc1" when the kernel's out-of-memory killer killed cc1.
      if (r.exit_code == 126 || r.exit_code == 127 || mentions(r.output, kCannotStartProgram) ||
          mentions(r.output, kRefusedMemory) ||
          mentions(r.output, {"No space left on device", "Disk quota exceeded", "Resource temporarily unavailable",
                              "Too many open files", "CPU time limit exceeded", "Killed signal", "Terminated signal",
                              "Hangup signal", "Interrupt signal"}))
        return Fault::Elsewhere;
      return Fault::Uncertain;
    default:
      return Fault::Elsewhere;
  }
}

std::string describe_failure(const std::string& what, const ChildResult& r, const ChildLimits& limits, Fault fault) {
  // The compiler's first words are often where it was ("In function ..."): the error says why.
  auto telling_line = [](const std::string& s) {
    size_t at = s.find("error");
    at = at == std::string::npos ? 0 : s.rfind('\n', at) + 1;
    return s.substr(at, s.find('\n', at) - at);
  };
  switch (r.end) {
    case ChildResult::End::OverMemory:
      return what + " went over its memory bound of " + std::to_string(limits.memory_bytes >> 20) + " MB";
    case ChildResult::End::OverCpu:
      return what + " went over its CPU time bound of " + std::to_string(limits.cpu_seconds) + " s";
    case ChildResult::End::OverWall:
      return what + " was stopped after " + std::to_string(limits.wall.count()) + " s";
    case ChildResult::End::Stopped:
      return what + " stopped: the program is ending";
    case ChildResult::End::NotStarted:
    case ChildResult::End::Crashed:
    case ChildResult::End::Exited:
      break;
  }
  const std::string not_the_module = fault == Fault::Input ? "" : kNotTheModule;
  const std::string line = telling_line(r.output);
  return what + (r.end == ChildResult::End::NotStarted ? " did not start" : " failed") + (line.empty() ? "" : ": " + line) +
         not_the_module;
}

void delay_exec_for_tests(std::chrono::milliseconds delay) { g_exec_delay_ms.store(static_cast<long>(delay.count())); }

}  // namespace engine::compiled
