/*
 * Runs guests against a host whose answers the test chooses. A test chains Script calls into one
 * byte string and passes it to Rig::cast, which binds the caps to the rig's runtime and host and
 * returns the receipt with the result. What the guest asked for can then be read from the
 * FakeHost. That host is shared by all casts of a rig, so its records add up from one cast to the
 * next.
 */
#pragma once
// Shared pieces of the cast and host-import tests: a scriptable host, the driver guest
// (tests/data/wasm/driver.wat) and a builder of its input.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "skerrow/cast.h"
#include "skerrow/runtime.h"
#include "skerrow/wire.h"
#include "wasm_fixture.h"

namespace skerrow::testing {

class ListStream : public LlmStream {
 public:
  explicit ListStream(std::vector<LlmChunk> chunks) : chunks_(std::move(chunks)) {}
  // The end of the stream is a successful result holding an empty optional, not an error, and
  // further calls repeat it.
  HostResult<std::optional<LlmChunk>> next_chunk() override {
    if (next_ == chunks_.size()) return std::optional<LlmChunk>();
    return std::optional<LlmChunk>(chunks_[next_++]);
  }
  std::optional<std::string> served_by() const override { return "model-x"; }

 private:
  std::vector<LlmChunk> chunks_;
  std::size_t next_ = 0;
};

// Answers from settable functions and counts what it was asked.
struct FakeHost : Host {
  std::function<HostResult<FetchResponse>(const FetchRequest&)> on_fetch = [](const FetchRequest&) {
    return HostResult<FetchResponse>(FetchResponse{200, {}, bytes_of("ok"), std::nullopt});
  };
  std::function<HostResult<InvokeResponse>(const InvokeRequest&)> on_invoke = [](const InvokeRequest& r) {
    return HostResult<InvokeResponse>(InvokeResponse{r.input, 0});
  };
  std::vector<LlmChunk> chunks;
  // Runs after the bytes are appended, so a hook already sees them in emitted. Like the other
  // hooks it must hold a callable, since calling an empty std::function throws.
  std::function<void()> on_emit = [] {};
  std::vector<FetchRequest> fetched;
  std::vector<std::vector<IpAddr>> pins;
  Bytes emitted;
  int seeds = 0;
  std::vector<LogRecord> logs;

  // The request and its pinned addresses are recorded together before the hook answers, so
  // fetched[i] belongs to pins[i] even when the hook returns an error.
  HostResult<FetchResponse> fetch(FetchRequest req, const std::vector<IpAddr>& pinned) override {
    fetched.push_back(req);
    pins.push_back(pinned);
    return on_fetch(req);
  }
  HostResult<Delegation> delegate(const DelegateRequest& req) override {
    return Delegation{"done: " + req.prompt, 7, "agent-y"};
  }
  HostResult<InvokeResponse> invoke(const InvokeRequest& req) override { return on_invoke(req); }
  // Each stream gets its own copy of chunks and starts at the first one; later changes to chunks
  // do not reach streams already open.
  HostResult<std::unique_ptr<LlmStream>> llm_open(LlmRequest) override {
    return std::unique_ptr<LlmStream>(std::make_unique<ListStream>(chunks));
  }
  void emit(std::span<const std::uint8_t> b) override {
    emitted.insert(emitted.end(), b.begin(), b.end());
    on_emit();
  }
  void log(const LogRecord& r) override { logs.push_back(r); }
  HostResult<Seed> seed() override {
    ++seeds;
    return Seed{300, 1};
  }
};

// Input of the driver guest.
struct Script {
  Bytes bytes;
  // A record is the code byte, the payload's length in two bytes, low byte first, then the
  // payload: a length of 300 is written as 0x2c 0x01. The payload must stay within 65535 bytes,
  // the most that length can express.
  Script& op(std::uint8_t code, const Bytes& payload) {
    bytes.push_back(code);
    bytes.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return *this;
  }
  static Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
  }
  Script& fetch(const FetchRequest& r) { return op(0, wire::encode(r)); }
  Script& delegate(const DelegateRequest& r) { return op(1, wire::encode(r)); }
  Script& llm_open(const LlmRequest& r) { return op(2, wire::encode(r)); }
  // A negative id keeps its bit pattern: -1 goes out as four 0xff bytes.
  Script& llm_next(std::int32_t id) { return op(3, le32(static_cast<std::uint32_t>(id))); }
  // Unlike the fixed four bytes of le32, the amount is a varint, so the payload's length depends
  // on the value.
  Script& price(std::uint64_t actual) {
    Bytes b;
    wire::Writer(b).varint(actual);
    return op(4, b);
  }
  Script& invoke(const InvokeRequest& r) { return op(5, wire::encode(r)); }
  Script& emit(std::string_view text) { return op(6, bytes_of(text)); }
  Script& log(std::string_view text) { return op(7, bytes_of(text)); }
  Script& seed() { return op(8, {}); }
  Script& trap() { return op(9, {}); }
  Script& spin() { return op(10, {}); }
  Script& grow(std::uint32_t pages) { return op(11, le32(pages)); }
};

inline FetchRequest get(std::string url) { return FetchRequest{"GET", std::move(url), {}, {}, std::nullopt}; }

struct Rig {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  Sealed driver;

  // Only the slot count is set here; the other config fields keep their defaults.
  explicit Rig(std::uint32_t slots = 8) : Rig(engine::Config{.pool_slots = slots}) {}
  explicit Rig(const engine::Config& config) {
    auto rt = Runtime::with_config(config);
    runtime = rt.value();
    auto sealed = runtime->seal(fixture("driver.wat"));
    // The error text is evaluated only when the check fails, so error() is not called on a sealed
    // module.
    EXPECT_TRUE(sealed) << sealed.error().to_string();
    if (sealed) driver = sealed.value();
  }

  Skerrow bind(Caps caps) {
    auto sk = Skerrow::on(runtime, std::move(caps), host);
    EXPECT_TRUE(sk) << sk.error().to_string();
    return sk.value();
  }

  // Each call binds anew from a copy of caps, so one Caps object can serve several casts. A null
  // module means the driver guest. A failed cast is returned in the second member and does not
  // fail the test by itself.
  std::pair<Receipt, SkResult<Bytes>> cast(const Caps& caps, const Bytes& input, const Sealed* module = nullptr) {
    return bind(caps).cast_audited(module ? *module : driver, input);
  }

  // If the text does not seal, the test is marked failed but goes on with a default Sealed.
  Sealed seal(std::string_view wat) {
    auto s = runtime->seal(bytes_of(wat));
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? s.value() : Sealed{};
  }
};

// Gives a success a text of its own, so a test expecting an error can compare strings without
// first checking the result.
inline std::string error_text(const SkResult<Bytes>& r) { return r ? "(success)" : r.error().to_string(); }

}  // namespace skerrow::testing
