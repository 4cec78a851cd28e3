// Start-up of the real program: from exec to the popover page's first answered command, median
// of 10 runs, then the idle resident memory with the popover loaded (the program and its web
// processes). Needs a display: run it through bench/startup.sh.
//
// The program runs with TOLVANE_E2E_PAGES, which makes it print "e2e: answered <command>" for
// every answered page command, and serves the pages of that folder before the embedded ones.
// The folder holds ready.js, which answers one command as soon as it runs, and either the
// embedded popover page with ready.js added as its last script, or, while no popover page is
// embedded, a stand-in page that loads ready.js alone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/whole_file.h"
#include "shell/assets.h"
#include "spawn_with_stderr.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Started {
  pid_t pid = -1;
  double ms = -1;      // exec to the first answered command; -1 when it never came
  double cpu_ms = -1;  // processor time the program and its web processes had used by then
};

std::vector<pid_t> with_descendants(pid_t root);

// User plus system time of a process, from /proc/<pid>/stat.
double cpu_ms(pid_t pid) {
  std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::string> environment(const fs::path& home, const fs::path& pages) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("TOLVANE_E2E_PAGES=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
    env.push_back(entry);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) env.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
  env.push_back("HOME=" + home.string());
  env.push_back("TOLVANE_E2E_PAGES=" + pages.string());
  return env;
}

Started start(const fs::path& program, const std::vector<std::string>& env) {
  Started s;
  const auto t0 = Clock::now();
  const bench::Spawned program_run = bench::spawn_with_stderr(program.string(), env);
  s.pid = program_run.pid;
  const int err = program_run.stderr_fd;
  if (err < 0) return s;
  std::string seen;
  char buf[4096];
  const auto deadline = t0 + std::chrono::seconds(30);
  while (s.pid > 0 && Clock::now() < deadline) {
    pollfd p{err, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(err, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("e2e: answered ") != std::string::npos) {
      s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      s.cpu_ms = 0;
      for (pid_t pid : with_descendants(s.pid)) s.cpu_ms += cpu_ms(pid);
      break;
    }
  }
  // Keep draining the program's standard error so it never blocks on a full pipe.
  std::thread([fd = err] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }).detach();
  return s;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Kilobytes of the "Field:" line of a /proc file; 0 when absent.
long field_kb(const fs::path& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}

std::vector<pid_t> with_descendants(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string text = read_whole_file(entry.path() / "stat").value_or("");
      auto close_paren = text.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(text.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid == out[i]) out.push_back(std::stoi(name));
    }
  }
  return out;
}

std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path program = argc > 1 ? fs::path(argv[1]) : self.parent_path().parent_path() / "tolvane";
  const fs::path stand_in = argc > 2 ? fs::path(argv[2]) : fs::path();
  const int runs = 10;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_startup: no display; run bench/startup.sh\n");
    return 2;
  }
  const Asset* popover_page = find_asset("/index.html");
  if (stand_in.empty()) {
    std::fprintf(stderr, "usage: bench_startup <program> <folder of the stand-in page and ready.js>\n");
    return 2;
  }

  char home_template[] = "/tmp/tolvane-bench.XXXXXX";
  const fs::path work = mkdtemp(home_template);
  const fs::path home = work / "home";
  const fs::path pages = work / "pages";
  fs::create_directories(home);
  fs::create_directories(pages);
  fs::copy_file(stand_in / "ready.js", pages / "ready.js");
  if (popover_page) {
    std::string html(reinterpret_cast<const char*>(popover_page->data), popover_page->size);
    const std::string tag = "<script src=\"ready.js\"></script>";
    auto body_end = html.rfind("</body>");
    html.insert(body_end == std::string::npos ? html.size() : body_end, tag);
    std::ofstream(pages / "index.html", std::ios::binary) << html;
  } else {
    fs::copy_file(stand_in / "index.html", pages / "index.html");
  }
  const auto env = environment(home, pages);

  // The first start also creates the data folder and the web caches.
  Started first = start(program, env);
  stop(first.pid);
  std::vector<double> times, cpu_times;
  for (int i = 0; i < runs; ++i) {
    Started s = start(program, env);
    if (s.ms >= 0) {
      times.push_back(s.ms);
      cpu_times.push_back(s.cpu_ms);
    }
    stop(s.pid);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("load average at the end: %.1f on %ld processors\n", load[0], sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("page: %s\n", popover_page ? "the embedded popover page" : "stand-in page (no popover page embedded yet)");
  std::printf("first start (empty home): %.0f ms\n", first.ms);
  if (times.size() == static_cast<std::size_t>(runs)) {
    std::printf("start-up to the first answered command, median of %d: %.0f ms (min %.0f, max %.0f)\n", runs,
                (times[runs / 2 - 1] + times[runs / 2]) / 2, times.front(), times.back());
    std::printf("processor time used by then (program and web processes), median: %.0f ms\n",
                (cpu_times[runs / 2 - 1] + cpu_times[runs / 2]) / 2);
  } else {
    std::printf("start-up: only %zu of %d runs answered a command\n", times.size(), runs);
  }

  Started idle = start(program, env);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long rss_total = 0, pss_total = 0;
  for (pid_t pid : with_descendants(idle.pid)) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    long rss = field_kb(proc / "status", "VmRSS:");
    long pss = field_kb(proc / "smaps_rollup", "Pss:");
    rss_total += rss;
    pss_total += pss;
    std::printf("idle memory %-22s RSS %6.1f MiB  PSS %6.1f MiB\n", command_name(pid).c_str(), rss / 1024.0, pss / 1024.0);
  }
  std::printf("idle memory, all processes: RSS %.1f MiB, PSS %.1f MiB\n", rss_total / 1024.0, pss_total / 1024.0);
  stop(idle.pid);
  fs::remove_all(work);
  return 0;
}
