#pragma once
// One cast: a sealed module instantiated from the runtime's pool, handed its input, and run under
// a fuel tank, an epoch deadline, a memory limit and a pixie budget while it calls the host
// imports. It always yields a receipt, with either the emitted bytes or the one error that ended
// it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "skerrow/engine/engine.h"
#include "skerrow/error.h"
#include "skerrow/estimate.h"
#include "skerrow/grant.h"
#include "skerrow/host.h"
#include "skerrow/receipt.h"
#include "skerrow/runtime.h"

namespace skerrow {

// The guest's exports, set once instantiation succeeded.
struct GuestHandles {
  engine::Func alloc;
  engine::Func run;
};

struct LlmSlot {
  LlmCall call;
  std::unique_ptr<LlmStream> stream;  // open until the reply ends, a failure, or the cast ends
};

// Per-cast state: the data of the cast's store, read and changed by the host imports.
struct CastState {
  CastMode mode;
  std::optional<std::size_t> awaiting_price;
  std::optional<Seed> seed_cache;
  std::vector<EgressRecord> egress;
  std::vector<DelegationRecord> delegations;
  std::vector<LlmSlot> llm;
  std::vector<InvocationRecord> invocations;
  Bytes output;
  std::vector<DeveloperPricedRecord> developer_priced;
  std::optional<GuestHandles> guest;
  std::chrono::steady_clock::time_point started;
  Duration effect_time;
  std::uint64_t memory_limit = 0;
  bool memory_exceeded = false;
  std::optional<SkerrowError> pending_error;
  // The `Skerrow`'s grant and host, which outlive the cast (plain pointers: a reference count
  // touched by every cast on every thread was one of the lines they all fought over).
  const Caps* caps = nullptr;
  Host* host = nullptr;
  std::uint64_t pixie_emitted = 0;
  std::uint64_t log_bytes = 0;
  std::uint64_t pixie_logged = 0;
  std::uint64_t compute_ms = 0;
  std::uint64_t fuel_budget = 0;
  std::uint64_t fuel_removed = 0;
  std::uint64_t spent = 0;
  std::uint64_t occupancy = 0;
  std::uint32_t emits = 0;
  std::uint32_t logs = 0;
  bool pixie_bound = false;

  engine::Store* store = nullptr;  // while the store lives
};

// Metering operations of a cast, used by the host imports.
namespace metering {
// fuel_budget − fuel_removed − the fuel left in the tank, each step stopping at 0.
std::uint64_t fuel_used(const CastState& s);
// Charges pixie; on failure `OutOfPixie` is the pending error. Returns the import's failure text.
std::optional<std::string> charge(CastState& s, std::uint64_t amount);
// Re-computes the tank after `spent` changed. Returns the failure text.
std::optional<std::string> retune_fuel(CastState& s);
}  // namespace metering

class Skerrow {
 public:
  // Validates the grant and checks its memory against the runtime's limit.
  static SkResult<Skerrow> on(std::shared_ptr<Runtime> runtime, Caps caps, std::shared_ptr<Host> host);

  struct CastOutcome {
    Receipt receipt;
    SkResult<Bytes> result;
    std::vector<EffectAsk> asks;
    engine::Tier tier = engine::Tier::None;  // what ran the guest
  };

  // One live cast: the receipt and either the emitted bytes or the error.
  std::pair<Receipt, SkResult<Bytes>> cast_audited(const Sealed& sealed,
                                                   std::span<const std::uint8_t> input) const;

  // The cast body in any mode.
  CastOutcome cast(CastMode mode, const Sealed& sealed, std::span<const std::uint8_t> input) const;

  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<const Caps> caps;
  std::shared_ptr<Host> host;
  std::shared_ptr<const ReceiptSigner> signer;  // never set by this program
};

// Whether the grant allows no effect through which the world could change the run.
bool effect_free(const Caps& caps);

}  // namespace skerrow
