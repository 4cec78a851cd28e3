// How long a streamed token takes from the socket to its "token" event: a loopback server
// streams 10,000 small tokens, each stamped with the time it was written, through one server
// segment; the shell records when each event is emitted. Prints median, p99 and the total.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_shell.h"
#include "pipeline/runtime.h"
#include "pipeline/run_events.h"
#include "pipeline/server_segment.h"
#include "pipeline/sse.h"
#include "common/utf8.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int token_count = 10'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Records, for every token event, how long ago its stamp was written.
struct TimingShell : FakeShell {
  std::vector<std::int64_t> latencies;
  bool stamped = true;  // token texts carry their write time
  void emit_to(const std::string&, const std::string&, const shell::Json& payload) override {
    std::int64_t at = now_ns();
    if (!stamped || payload.value("ev", "") != "token") return;
    latencies.push_back(at - std::stoll(payload["t"].get_ref<const std::string&>()));
  }
};

struct Figures {
  double median_us, p99_us, max_us, total_ms;
  std::size_t tokens;
};

Figures run_once(const std::string& url, const std::filesystem::path& ledger, bool paced) {
  TimingShell shell;
  shell.latencies.reserve(token_count);
  runtime::RunEnv env;
  env.backend_url = url;
  env.run_generation = make_counter();
  env.ledger = ledger;
  runtime::RunRequest request;
  request.run_id = "bench";
  request.action_id = paced ? "paced" : "burst";
  request.label = request.action_id;
  request.steps = runtime::read_steps(nlohmann::json::array({nlohmann::json::object()})).value();
  request.input = "x";
  request.generation = runtime::begin_run(*env.run_generation);
  auto start = Clock::now();
  runtime::orchestrate(shell, env, request);
  double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto& l = shell.latencies;
  std::sort(l.begin(), l.end());
  auto at = [&](double q) { return l.empty() ? 0.0 : l[static_cast<std::size_t>(q * (l.size() - 1))] / 1000.0; };
  return {at(0.5), at(0.99), l.empty() ? 0.0 : l.back() / 1000.0, total_ms, l.size()};
}

// The runner's own share: each token handed over as one network read, timed from the read to
// its event, with the same line splitting, checks and parsing as a live stream.
Figures in_process() {
  TimingShell shell;
  shell.stamped = false;
  shell.latencies.reserve(token_count);
  std::vector<std::string> reads;
  for (int i = 0; i < token_count; ++i) reads.push_back("data: {\"t\":\"tok\"}\n\n");
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  runtime::SegmentStream stream;
  sse::LineSplitter splitter;
  std::int64_t read_at = 0;
  std::vector<std::int64_t> latencies;
  latencies.reserve(token_count);
  auto on_text = [&](const std::string& t) {
    runtime::emit_token(shell, "bench", t);
    latencies.push_back(now_ns() - read_at);
  };
  auto on_line = [&](std::string_view line) {
    return utf8_valid(line) && runtime::is_current(*generation, 1) && runtime::read_stream_line(stream, line, on_text);
  };
  auto start = Clock::now();
  for (const auto& r : reads) {
    read_at = now_ns();
    splitter.feed(r, on_line);
  }
  double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))] / 1000.0; };
  return {at(0.5), at(0.99), latencies.back() / 1000.0, total_ms, latencies.size()};
}

}  // namespace

int main() {
  httplib::Server server;
  server.Post("/v1/runs/segment", [](const httplib::Request& req, httplib::Response& res) {
    bool paced = req.body.find("\"paced\"") != std::string::npos;
    auto sent = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [sent, paced](std::size_t, httplib::DataSink& sink) {
      if (*sent == token_count) {
        static const std::string done = "event: done\ndata: {}\n\n";
        sink.write(done.data(), done.size());
        sink.done();
        return true;
      }
      if (paced) {  // one token about every 20 µs: each arrives on its own
        auto until = Clock::now() + std::chrono::microseconds(20);
        while (Clock::now() < until) {
        }
      }
      std::string line = "data: {\"t\":\"" + std::to_string(now_ns()) + "\"}\n\n";
      ++*sent;
      return sink.write(line.data(), line.size());
    });
  });
  server.set_tcp_nodelay(true);  // a real backend flushes each event; no Nagle delay on our side
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto ledger = std::filesystem::temp_directory_path() / ("bench-receipts-" + std::to_string(::getpid()) + ".json");

  run_once(url, ledger, true);  // warm-up
  for (bool paced : {true, false}) {
    Figures f = run_once(url, ledger, paced);
    std::printf("%s: %zu tokens, socket write -> token event: median %.1f us, p99 %.1f us, max %.1f us; "
                "whole stream %.1f ms\n",
                paced ? "paced (one token per ~20 us)" : "burst (as fast as the server writes)", f.tokens, f.median_us,
                f.p99_us, f.max_us, f.total_ms);
  }
  Figures f = in_process();
  std::printf("runner only (read handed over -> token event, no network): %zu tokens, median %.2f us, p99 %.2f us, "
              "max %.1f us; all %.1f ms\n",
              f.tokens, f.median_us, f.p99_us, f.max_us, f.total_ms);
  server.stop();
  serving.join();
  std::filesystem::remove(ledger);
  return 0;
}
