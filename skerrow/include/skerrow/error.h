#pragma once
// The one error type of the module sandbox: thirty kinds, each with one fixed display text.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "skerrow/duration.h"
#include "skerrow/evidence.h"
#include "skerrow/result.h"

namespace skerrow {

class SkerrowError {
 public:
  // Declaration order is part of the interface.
  enum class Kind {
    FuelExhausted,
    ComputeBudgetExceeded,
    MemoryGrantExceeded,
    HostNotGranted,
    AgentNotGranted,
    FetchBudgetExhausted,
    DelegationBudgetExhausted,
    LlmCallBudgetExhausted,
    Estimated,
    LogBudgetExhausted,
    ActionNotGranted,
    InvocationBudgetExhausted,
    SeedNotGranted,
    PayloadTooLarge,
    HostError,
    AbiViolation,
    GuestTrapped,
    AtCapacity,
    HostPanicked,
    EffectTimeExhausted,
    OutOfPixie,
    PriceExceedsMax,
    EvidenceUnavailable,
    InvocationCostExceeded,
    RequirementsContradict,
    InvalidGrant,
    InvalidRuntimeConfig,
    ForeignArtifact,
    GrantMemoryTooLarge,
    Engine,
  };

  // One constructor per kind, named after it. `fixed` texts must have static storage.
  static SkerrowError fuel_exhausted(std::uint64_t used);
  static SkerrowError compute_budget_exceeded(Duration max_compute_time);
  static SkerrowError memory_grant_exceeded(std::uint64_t max_memory_bytes);
  static SkerrowError host_not_granted(std::string host);
  static SkerrowError agent_not_granted(std::string agent);
  static SkerrowError fetch_budget_exhausted(std::uint32_t max_fetches);
  static SkerrowError delegation_budget_exhausted(std::uint32_t max_delegations);
  static SkerrowError llm_call_budget_exhausted(std::uint32_t max_llm_calls);
  static SkerrowError estimated();
  static SkerrowError log_budget_exhausted(std::uint32_t max_log_bytes);
  static SkerrowError action_not_granted(std::string action);
  static SkerrowError invocation_budget_exhausted(std::uint32_t max_invocations);
  static SkerrowError seed_not_granted();
  static SkerrowError payload_too_large(std::uint64_t max_payload_bytes);
  static SkerrowError host_error(std::string text);
  static SkerrowError abi_violation(std::string detail);
  static SkerrowError guest_trapped(std::string trap);
  static SkerrowError at_capacity(std::uint32_t pool_slots);
  static SkerrowError host_panicked(std::string_view fixed_operation);
  static SkerrowError effect_time_exhausted(Duration max_effect_time);
  static SkerrowError out_of_pixie(std::uint64_t needed, std::uint64_t granted);
  static SkerrowError price_exceeds_max(std::uint64_t actual, std::uint64_t declared_max);
  static SkerrowError evidence_unavailable(Evidence required);
  static SkerrowError invocation_cost_exceeded(std::uint64_t cost, std::uint64_t reserved_max);
  static SkerrowError requirements_contradict(std::string_view fixed_reason);
  static SkerrowError invalid_grant(std::string_view fixed_reason);
  static SkerrowError invalid_runtime_config(std::string_view fixed_reason);
  static SkerrowError foreign_artifact();
  static SkerrowError grant_memory_too_large(std::uint64_t grant_bytes, std::uint64_t runtime_limit);
  static SkerrowError engine(std::string text);

  Kind kind() const { return kind_; }

  // The text payload: the host, agent or action name, the host's failure text, the ABI detail,
  // the trap, the host operation, a fixed reason or the engine's text. Empty for other kinds.
  std::string_view text() const { return fixed_.empty() ? std::string_view(owned_) : fixed_; }
  // The first integer payload (the only one for single-number kinds; `needed`, `actual`, `cost`
  // or the grant's memory for the two-number kinds).
  std::uint64_t first() const { return first_; }
  // The second integer payload (`granted`, the declared maximum, the reserved maximum or the
  // runtime's limit).
  std::uint64_t second() const { return second_; }
  // `OutOfPixie`'s amounts.
  std::uint64_t needed() const { return first_; }
  std::uint64_t granted() const { return second_; }
  Duration duration() const { return duration_; }
  Evidence evidence() const { return evidence_; }

  // The display text.
  std::string to_string() const;

  bool operator==(const SkerrowError& o) const {
    return kind_ == o.kind_ && text() == o.text() && first_ == o.first_ && second_ == o.second_ &&
           duration_ == o.duration_ && evidence_ == o.evidence_;
  }

 private:
  explicit SkerrowError(Kind k) : kind_(k) {}
  static SkerrowError number(Kind kind, std::uint64_t n);
  static SkerrowError two_numbers(Kind kind, std::uint64_t a, std::uint64_t b);
  static SkerrowError owned(Kind kind, std::string text);
  static SkerrowError fixed(Kind kind, std::string_view text);
  static SkerrowError timed(Kind kind, Duration d);

  Kind kind_;
  std::string owned_;
  std::string_view fixed_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  Duration duration_;
  Evidence evidence_ = Evidence::Signed;
};

std::ostream& operator<<(std::ostream& os, const SkerrowError& e);

// The result of a sandbox operation: its value or one error.
template <class T>
using SkResult = Result<T, SkerrowError>;

}  // namespace skerrow
