#pragma once
// What the embedding application supplies to the sandbox: the effects a guest may ask for
// (`Host`), a model reply in chunks (`LlmStream`) and an optional receipt signer.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "skerrow/evidence.h"
#include "skerrow/grant.h"
#include "skerrow/result.h"
#include "skerrow/wire.h"

namespace skerrow {

// A failure text from the host; the sandbox reports it as `HostError`.
template <class T>
using HostResult = Result<T, std::string>;

// One open model reply.
class LlmStream {
 public:
  virtual ~LlmStream() = default;
  // The next chunk; nothing at the end of the reply; or a failure text.
  virtual HostResult<std::optional<LlmChunk>> next_chunk() = 0;
  // Who served the call, when the host knows.
  virtual std::optional<std::string> served_by() const = 0;
};

// Shared by a bound module and every cast of it; casts on several threads may call one host at
// once, but never two operations of one cast at the same time. An operation that throws is
// reported as `HostPanicked`.
class Host {
 public:
  virtual ~Host() = default;
  // `req` has its secrets substituted; `pinned` are the only addresses to connect to (may be
  // empty).
  virtual HostResult<FetchResponse> fetch(FetchRequest req, const std::vector<IpAddr>& pinned) = 0;
  virtual HostResult<Delegation> delegate(const DelegateRequest& req) = 0;
  virtual HostResult<InvokeResponse> invoke(const InvokeRequest& req) = 0;
  virtual HostResult<std::unique_ptr<LlmStream>> llm_open(LlmRequest req) = 0;
  virtual void emit(std::span<const std::uint8_t> bytes) = 0;
  virtual void log(const LogRecord& record) = 0;
  virtual HostResult<Seed> seed() = 0;
};

class ReceiptSigner {
 public:
  virtual ~ReceiptSigner() = default;
  virtual std::array<std::uint8_t, 32> public_key() const = 0;
  // Signs a receipt's signing bytes.
  virtual HostResult<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> bytes) const = 0;
  // The evidence levels this signer vouches for.
  virtual std::vector<Evidence> evidence() const = 0;
};

}  // namespace skerrow
