// One client step on the device: the upper-case sample module on 10 KiB of text.
// Warm: module sealed and cached, so a step is grant, host, cast and receipt lines; timed once
// the module's compiled code is ready, and printed with the tier each timed step ran on.
// Cold: download from a loopback server, content-address check and sealing.
// Prints median and p99 of each.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_shell.h"
#include "pipeline/client_step.h"
#include "common/http_request.h"
#include "common/whole_file.h"
#include "skerrow/runtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path samples_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "wasm_samples"; }

void report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-40s n=%zu median %.1f us  p99 %.1f us\n", what, us.size(), us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)]);
}

double since_us(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

}  // namespace

int main() {
  const std::string module = read_whole_file(samples_dir() / "upper.wasm").value_or("");
  if (module.empty()) {
    std::fprintf(stderr, "upper.wasm not found under %s\n", samples_dir().c_str());
    return 1;
  }
  const std::string digest = skerrow::artifact_digest({reinterpret_cast<const std::uint8_t*>(module.data()), module.size()});

  httplib::Server server;
  server.Get(R"(/v1/artifacts/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(module, "application/wasm");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  char dir_pattern[] = "/tmp/tolvane-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_pattern);
  ::setenv("HOME", dir.c_str(), 1);

  FakeShell shell;
  runtime::ClientApp app{shell, base, "bench-key", dir / "artifacts"};
  runtime::Step step;
  step.artifact = digest;
  step.venue = "client";
  step.capabilities = {{"fuel", 50'000'000}, {"memory_bytes", 16'777'216}, {"compute_ms", 2000}};
  const std::string input(10 * 1024, 'a');
  const nlohmann::json config = nlohmann::json::object();
  Logger logger;

  // The tier of the last step, from its log line: "(... fuel, compiled code)" or
  // "(... fuel, interpreter: why)".
  auto last_tier = [&] {
    const auto lines = logger.dump();
    if (lines.empty()) return std::string("no step logged");
    const std::string& line = lines.back();
    const auto at = line.find(" fuel, ");
    return at == std::string::npos ? line : line.substr(at + 7, line.size() - at - 8);
  };
  auto one_step = [&] {
    runtime::RunState state;
    runtime::ClientStepCall call{step, std::nullopt, true, input, config, state.current, state, logger};
    auto output = runtime::run_wasm_step(app, call);
    if (!output || output->size() != input.size()) {
      std::fprintf(stderr, "client step failed\n");
      std::exit(1);
    }
  };

  // The first step creates the runtime, downloads, verifies and seals.
  auto first = Clock::now();
  one_step();
  std::printf("%-40s %.1f us\n", "first step (runtime, download, seal)", since_us(first));

  // Sealing queued the build of the compiled code; steps run on the interpreter until it is
  // loaded. Timing starts once a step ran on it (or the build gave up, as the tier then says).
  const auto waited = Clock::now();
  std::string tier;
  for (;;) {
    one_step();
    tier = last_tier();
    const bool coming = tier.find("compiling") != std::string::npos || tier.find("for the next cast") != std::string::npos;
    if (!coming) break;
    if (Clock::now() - waited > std::chrono::minutes(10)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("%-40s %.1f s, then: %s\n", "waited for the compiled code", since_us(waited) / 1e6, tier.c_str());

  std::vector<double> warm;
  std::map<std::string, int> tiers;
  for (int i = 0; i < 50; ++i) one_step();
  for (int i = 0; i < 2000; ++i) {
    auto t = Clock::now();
    one_step();
    warm.push_back(since_us(t));
    ++tiers[last_tier()];
  }
  report("warm step, upper-case, 10 KiB", warm);
  for (const auto& [name, steps] : tiers) std::printf("  timed on %s: %d of %zu steps\n", name.c_str(), steps, warm.size());

  auto runtime = skerrow::Runtime::create().value();
  std::vector<double> cold;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    http::Request req;
    req.method = "GET";
    req.url = base + "/v1/artifacts/" + digest;
    req.headers = {"x-api-key: bench-key"};
    req.time_limit = std::chrono::milliseconds(30'000);
    std::string body;
    http::perform(req, [&](long, std::string_view piece) {
      body.append(piece);
      return true;
    });
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (skerrow::artifact_digest(bytes) != digest || !runtime->seal(bytes)) {
      std::fprintf(stderr, "cold path failed\n");
      return 1;
    }
    cold.push_back(since_us(t));
  }
  report("cold path (download, verify, seal)", cold);

  server.stop();
  serving.join();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
