#pragma once
// Effects as they happened, and a replayer that answers a cast's requests from them, failing
// with a divergence text as soon as the cast asks for something else.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skerrow/host.h"
#include "skerrow/wire.h"

namespace skerrow {

struct RecordedEffect {
  struct Fetch {
    FetchRequest req;
    HostResult<FetchResponse> resp;
  };
  struct Delegate {
    std::string agent;
    std::string prompt;
    std::optional<Intent> intent;
    HostResult<Delegation> reply;
  };
  struct Seed {
    skerrow::Seed seed;
  };
  struct Emit {
    Bytes bytes;
  };
  struct Log {
    LogRecord record;
  };
  struct Invoke {
    InvokeRequest req;
    HostResult<InvokeResponse> resp;
  };
  struct Llm {
    LlmRequest req;
    std::optional<std::string> served_by;
    std::vector<LlmChunk> chunks;
  };

  std::variant<Fetch, Delegate, Seed, Emit, Log, Invoke, Llm> effect;
};

// The debug rendering used in divergence texts, e.g. `Seed { seed: Seed { now_unix_ms: 1, seed: 2 } }`.
std::string debug_string(const RecordedEffect& e);
std::string debug_string(const FetchRequest& r);
std::string debug_string(const InvokeRequest& r);
std::string debug_string(const LlmRequest& r);
std::string debug_string(const std::optional<Intent>& i);

// A recorded model reply, chunk by chunk.
class ReplayStream : public LlmStream {
 public:
  ReplayStream(std::vector<LlmChunk> chunks, std::optional<std::string> served_by);
  HostResult<std::optional<LlmChunk>> next_chunk() override;
  std::optional<std::string> served_by() const override { return served_by_; }

 private:
  std::deque<LlmChunk> chunks_;
  std::optional<std::string> served_by_;
};

// Answers fetch, invoke, delegate and model calls from a recording, in order. One replayer may be
// shared between threads.
class Replayer {
 public:
  explicit Replayer(std::deque<RecordedEffect> effects) : queue_(std::move(effects)) {}

  // The pinned addresses are ignored.
  HostResult<FetchResponse> fetch(FetchRequest req, const std::vector<IpAddr>& pinned);
  HostResult<InvokeResponse> invoke(const InvokeRequest& req);
  HostResult<Delegation> delegate(const DelegateRequest& req);
  HostResult<std::unique_ptr<LlmStream>> llm_open(LlmRequest req);

 private:
  std::optional<RecordedEffect> take();

  std::mutex mu_;
  std::deque<RecordedEffect> queue_;
};

}  // namespace skerrow
