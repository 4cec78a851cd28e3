// The popover page in the real program: the time from "tolvane-open" to the painted action list
// (median of 10 opens from the cached listing), the time to render a 100 KiB markdown result
// (first, median and best of 10; targets: the first at most 25 ms, the median at most 20 ms)
// and 100 KiB of lines built to trip a backtracking pattern, and a 100 KiB markdown result
// streamed in pieces of four characters: how long the page takes to take them in, and the time
// from the last piece to the drawn result (target: at most 300 ms). Needs a display: run it
// through bench/popover.sh.
//
// The program runs with TOLVANE_E2E_PAGES: it serves that folder before the embedded pages and
// prints the arguments of the test command "e2e_echo", through which the driver script
// (tests/e2e/popover/e2e_smoke.js, added as the page's last script) reports its figures.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.h"
#include "spawn_with_stderr.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char* quote = R"({"actions":[{"id":"fix","p50":2,"p95":4,"ceiling":6},{"id":"gist","credits":0}],"balance":120})";

const char* listing = R"({"actions":[
  {"id":"fix","name":"Fix grammar","icon":"✓","plan":[{"artifact":"srv:fix","venue":"server"}]},
  {"id":"gist","name":"Give me the gist","icon":"≡","plan":[{"artifact":"srv:gist","venue":"server"}],"render":"markdown"},
  {"id":"translate_en","name":"Translate","plan":[{"artifact":"srv:tr","venue":"server"}],
   "config_schema":[{"key":"lang","type":"fanout","default":["Spanish","German"]}]}]})";

// Runs the program until its page reports; the report, or an empty text after 60 seconds.
std::string run(const fs::path& program, const fs::path& home, const fs::path& pages) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("TOLVANE_E2E_PAGES=", 0) != 0) env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("TOLVANE_E2E_PAGES=" + pages.string());
  const bench::Spawned program_run = bench::spawn_with_stderr(program.string(), env);
  const pid_t pid = program_run.pid;
  const int err = program_run.stderr_fd;
  if (err < 0) return {};

  const std::string marker = "e2e: e2e_echo ";
  std::string seen, report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  while (pid > 0 && report.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{err, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(err, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    for (auto at = seen.find(marker); at != std::string::npos; at = seen.find(marker, at + 1)) {
      auto end = seen.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = seen.substr(at + marker.size(), end - at - marker.size());
      if (line.find("\"done\":true") != std::string::npos) report = line;
    }
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  close(err);
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_popover <program> <driver script>\n");
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_popover: no display; run bench/popover.sh\n");
    return 2;
  }
  const Asset* page = find_asset("/index.html");
  if (!page) {
    std::fprintf(stderr, "bench_popover: no popover page is embedded\n");
    return 1;
  }
  char work_template[] = "/tmp/tolvane-bench.XXXXXX";
  const fs::path work = mkdtemp(work_template);
  const fs::path home = work / "home", pages = work / "pages";
  fs::create_directories(home);
  fs::create_directories(pages / "v1" / "credits");
  std::string html(reinterpret_cast<const char*>(page->data), page->size);
  auto body_end = html.rfind("</body>");
  html.insert(body_end == std::string::npos ? html.size() : body_end,
              "<script src=\"e2e_kit.js\"></script>\n<script src=\"e2e_smoke.js\"></script>\n");
  std::ofstream(pages / "index.html", std::ios::binary) << html;
  std::ofstream(pages / "v1" / "actions", std::ios::binary) << listing;
  std::ofstream(pages / "v1" / "credits" / "quote", std::ios::binary) << quote;
  fs::copy_file(argv[2], pages / "e2e_smoke.js");
  fs::copy_file(fs::path(argv[2]).parent_path() / "e2e_kit.js", pages / "e2e_kit.js");  // the driver's helpers, beside it

  const std::string report = run(argv[1], home, pages);
  fs::remove_all(work);
  if (report.empty()) {
    std::fprintf(stderr, "bench_popover: the page did not report\n");
    return 1;
  }
  const auto r = nlohmann::json::parse(report);
  if (!r.value("errors", nlohmann::json::array()).empty()) std::fprintf(stderr, "page errors: %s\n", r["errors"].dump().c_str());
  std::printf("open to painted list, from the cache: median %.0f ms, best %.0f ms of 10 (first, cold open %.0f ms)\n",
              r.value("openMedianMs", -1.0), r.value("openMinMs", -1.0), r.value("openColdMs", -1.0));
  const double render = r.value("markdownMedianMs", -1.0), done = r.value("streamDoneMs", -1.0);
  std::printf("100 KiB markdown render: first %.0f ms (target: <= 25 ms), median %.1f ms (target: <= 20 ms), best %.1f ms of 10\n",
              r.value("markdownFirstMs", -1.0), render, r.value("markdownMinMs", -1.0));
  // The renderer is warmed while the popover is idle, so a first render that still misses its
  // target is slow for the reason every render is: say so rather than leave the figure bare.
  if (const double first = r.value("markdownFirstMs", -1.0); first > 25) {
    std::printf(first <= 1.5 * render
                    ? "  first render over its target: it costs what a warm render costs here (median %.1f ms), so the "
                      "renderer's own speed on this machine, not its cold start, is what is left\n"
                    : "  first render over its target and %.1f ms slower than a warm one: the idle warm-up had not run\n",
                first <= 1.5 * render ? render : first - render);
  }
  std::printf("%.0f KiB of hostile lines: first %.0f ms, median %.1f ms, best %.1f ms of 10\n", r.value("hostileChars", 0.0) / 1024,
              r.value("hostileFirstMs", -1.0), r.value("hostileMedianMs", -1.0), r.value("hostileMinMs", -1.0));
  std::printf("100 KiB streamed in %.0f pieces: taken in over %.0f ms in %.0f frames; last piece to drawn result %.0f ms (target: <= 300 ms)%s\n",
              r.value("streamPieces", 0.0), r.value("streamMs", -1.0), r.value("streamFrames", 0.0), done,
              r.value("streamWhole", false) ? "" : "; the result did NOT arrive whole");
  std::printf("window after an open with prices: %dx%d (panel %dx%d)\n", r["size"].value("width", 0), r["size"].value("height", 0),
              r["panelSize"].value("width", 0), r["panelSize"].value("height", 0));
  return 0;
}
