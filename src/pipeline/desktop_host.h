#pragma once
// The desktop's answers to the effects a module asks for: web fetches pinned to the addresses
// its grant resolved, delegations to a local agent program, its output streamed to the popover
// while the pipeline's last step runs, and the clock and seed. Invocations and model calls are
// not offered on the device.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/time_source.h"
#include "shell/shell.h"
#include "skerrow/host.h"

namespace runtime {

struct FetchFailure {
  struct BadRequest {
    std::string text;
  };
  struct Network {
    std::string text;
  };
  struct TooLarge {
    std::uint64_t limit = 0;
  };
  std::variant<BadRequest, Network, TooLarge> kind;

  // The variant and its payload, as failure texts show it: BadRequest("only http(s) URLs"),
  // TooLarge(2097152).
  std::string debug_text() const;
};

// One web request for a module: only http(s), no user information or bracketed literals in the
// authority, connected only to `pinned`, redirects handed back as they came, 30 s in all, and a
// body of at most `limit` bytes.
skerrow::Result<skerrow::FetchResponse, FetchFailure> host_fetch(const skerrow::FetchRequest& request,
                                                                 std::uint64_t limit,
                                                                 const std::vector<skerrow::IpAddr>& pinned);

class DesktopHost : public skerrow::Host {
 public:
  // `run_id` is given only for the pipeline's last step: then the module's output streams.
  // `clock` times the output's batches and a delegation's budget.
  DesktopHost(shell::Shell& shell, std::optional<std::string> run_id, std::uint64_t max_response_bytes,
              std::shared_ptr<const TimeSource> clock)
      : shell_(shell), run_id_(std::move(run_id)), max_response_bytes_(max_response_bytes), clock_(std::move(clock)) {}

  skerrow::HostResult<skerrow::FetchResponse> fetch(skerrow::FetchRequest req,
                                                    const std::vector<skerrow::IpAddr>& pinned) override;
  skerrow::HostResult<skerrow::Delegation> delegate(const skerrow::DelegateRequest& req) override;
  skerrow::HostResult<skerrow::InvokeResponse> invoke(const skerrow::InvokeRequest& req) override;
  skerrow::HostResult<std::unique_ptr<skerrow::LlmStream>> llm_open(skerrow::LlmRequest req) override;
  // Output reaches the page in batches: a module emitting a byte at a time would otherwise send
  // an event per byte. A batch goes out once a KiB is waiting or 16 ms passed since the last.
  void emit(std::span<const std::uint8_t> bytes) override;
  // Sends what is still waiting (whole characters only): when the cast has ended, and before a
  // fetch or a delegation, which may take a while.
  void flush_output();
  void log(const skerrow::LogRecord& record) override;
  skerrow::HostResult<skerrow::Seed> seed() override;

 private:
  shell::Shell& shell_;
  std::optional<std::string> run_id_;
  std::uint64_t max_response_bytes_;
  std::shared_ptr<const TimeSource> clock_;
  std::mutex emit_mu_;
  std::string emit_buffer_;  // output not yet forwarded: an incomplete or invalid sequence at its head
  std::optional<TimeSource::time_point> last_sent_;  // none before the first batch

  // The whole characters at the head of the buffer, taken out of it (caller holds emit_mu_).
  std::string take_whole_characters();
};

}  // namespace runtime
