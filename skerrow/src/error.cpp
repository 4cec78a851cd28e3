/*
 * Builds SkerrowError values and turns them into messages. The factories named after a kind store
 * it with its raw payload: numbers, a duration, a text or an Evidence value, mostly through a few
 * private-style helpers that fill one sort of payload. No wording is made at that point; to_string
 * later switches on the kind and reads the payload back. Factory and message therefore have to
 * agree on which field a kind uses and, where there are two numbers, on their order.
 */
#include "skerrow/error.h"

#include <utility>

namespace skerrow {

using K = SkerrowError::Kind;

// Fills first_ alone, so a message for a kind built here may use a in to_string but not b.
SkerrowError SkerrowError::number(Kind kind, std::uint64_t n) {
  SkerrowError e(kind);
  e.first_ = n;
  return e;
}
// The order of a and b is part of the contract: to_string prints first_ and second_ by position,
// and since both have the same type the compiler won't notice a swap.
SkerrowError SkerrowError::two_numbers(Kind kind, std::uint64_t a, std::uint64_t b) {
  SkerrowError e(kind);
  e.first_ = a;
  e.second_ = b;
  return e;
}
// Takes the string by value and moves it on, so a caller that passes a temporary or a moved string
// pays for no copy of the characters.
SkerrowError SkerrowError::owned(Kind kind, std::string text) {
  SkerrowError e(kind);
  e.owned_ = std::move(text);
  return e;
}
// Writes fixed_ rather than owned_; to_string reaches either sort of text through text().
SkerrowError SkerrowError::fixed(Kind kind, std::string_view text) {
  SkerrowError e(kind);
  e.fixed_ = text;
  return e;
}
// Keeps the Duration itself; format_duration turns it into words only when to_string runs.
SkerrowError SkerrowError::timed(Kind kind, Duration d) {
  SkerrowError e(kind);
  e.duration_ = d;
  return e;
}

// The number here is the fuel already used, unlike the budget kinds below, which carry the limit
// that was allowed.
SkerrowError SkerrowError::fuel_exhausted(std::uint64_t used) { return number(K::FuelExhausted, used); }
SkerrowError SkerrowError::compute_budget_exceeded(Duration max) {
  return timed(K::ComputeBudgetExceeded, max);
}
SkerrowError SkerrowError::memory_grant_exceeded(std::uint64_t max) {
  return number(K::MemoryGrantExceeded, max);
}
SkerrowError SkerrowError::host_not_granted(std::string host) {
  return owned(K::HostNotGranted, std::move(host));
}
SkerrowError SkerrowError::agent_not_granted(std::string agent) {
  return owned(K::AgentNotGranted, std::move(agent));
}
// The 32-bit limit widens to the 64-bit first_ without loss, as it does for the other uint32_t
// factories.
SkerrowError SkerrowError::fetch_budget_exhausted(std::uint32_t max) {
  return number(K::FetchBudgetExhausted, max);
}
SkerrowError SkerrowError::delegation_budget_exhausted(std::uint32_t max) {
  return number(K::DelegationBudgetExhausted, max);
}
SkerrowError SkerrowError::llm_call_budget_exhausted(std::uint32_t max) {
  return number(K::LlmCallBudgetExhausted, max);
}
// Carries no payload, because its message is a constant sentence.
SkerrowError SkerrowError::estimated() { return SkerrowError(K::Estimated); }
// The limit counts bytes of log, not lines or calls, as the message in to_string spells out.
SkerrowError SkerrowError::log_budget_exhausted(std::uint32_t max) {
  return number(K::LogBudgetExhausted, max);
}
SkerrowError SkerrowError::action_not_granted(std::string action) {
  return owned(K::ActionNotGranted, std::move(action));
}
SkerrowError SkerrowError::invocation_budget_exhausted(std::uint32_t max) {
  return number(K::InvocationBudgetExhausted, max);
}
SkerrowError SkerrowError::seed_not_granted() { return SkerrowError(K::SeedNotGranted); }
SkerrowError SkerrowError::payload_too_large(std::uint64_t max) {
  return number(K::PayloadTooLarge, max);
}
SkerrowError SkerrowError::host_error(std::string text) { return owned(K::HostError, std::move(text)); }
SkerrowError SkerrowError::abi_violation(std::string detail) {
  return owned(K::AbiViolation, std::move(detail));
}
SkerrowError SkerrowError::guest_trapped(std::string trap) {
  return owned(K::GuestTrapped, std::move(trap));
}
// Takes the total number of slots, not the number free: 8 reads as "all 8 instance slots are in
// use".
SkerrowError SkerrowError::at_capacity(std::uint32_t pool_slots) {
  return number(K::AtCapacity, pool_slots);
}
SkerrowError SkerrowError::host_panicked(std::string_view operation) {
  return fixed(K::HostPanicked, operation);
}
SkerrowError SkerrowError::effect_time_exhausted(Duration max) {
  return timed(K::EffectTimeExhausted, max);
}
// Needed comes first, granted second: (30, 20) reads "out of pixie: 30 needed, 20 granted".
SkerrowError SkerrowError::out_of_pixie(std::uint64_t needed, std::uint64_t granted) {
  return two_numbers(K::OutOfPixie, needed, granted);
}
// The actual price goes first: (12, 10) reads "price of 12 exceeds the declared price_max 10".
SkerrowError SkerrowError::price_exceeds_max(std::uint64_t actual, std::uint64_t declared_max) {
  return two_numbers(K::PriceExceedsMax, actual, declared_max);
}
// Sets evidence_ by hand, since none of the helpers above fills that field.
SkerrowError SkerrowError::evidence_unavailable(Evidence required) {
  SkerrowError e(K::EvidenceUnavailable);
  e.evidence_ = required;
  return e;
}
// Cost first, then the reserved maximum, matching "invocation cost a against a reserved pixie_max
// of b".
SkerrowError SkerrowError::invocation_cost_exceeded(std::uint64_t cost, std::uint64_t reserved_max) {
  return two_numbers(K::InvocationCostExceeded, cost, reserved_max);
}
SkerrowError SkerrowError::requirements_contradict(std::string_view reason) {
  return fixed(K::RequirementsContradict, reason);
}
SkerrowError SkerrowError::invalid_grant(std::string_view reason) {
  return fixed(K::InvalidGrant, reason);
}
SkerrowError SkerrowError::invalid_runtime_config(std::string_view reason) {
  return fixed(K::InvalidRuntimeConfig, reason);
}
SkerrowError SkerrowError::foreign_artifact() { return SkerrowError(K::ForeignArtifact); }
// The grant's request goes first and the runtime's limit second; both are in bytes.
SkerrowError SkerrowError::grant_memory_too_large(std::uint64_t grant_bytes,
                                                  std::uint64_t runtime_limit) {
  return two_numbers(K::GrantMemoryTooLarge, grant_bytes, runtime_limit);
}
SkerrowError SkerrowError::engine(std::string text) { return owned(K::Engine, std::move(text)); }

// Prepares all four possible parts before the switch, whatever the kind, so a case only joins the
// ones it needs. A part the kind's factory never set is still formatted here but stays out of the
// message. A new kind needs a case that reads the same fields its factory fills.
std::string SkerrowError::to_string() const {
  const std::string t(text());
  const std::string a = std::to_string(first_);
  const std::string b = std::to_string(second_);
  const std::string d = format_duration(duration_);
  switch (kind_) {
    case K::FuelExhausted: return "fuel exhausted after " + a + " units";
    case K::ComputeBudgetExceeded: return "compute budget exceeded (" + d + " allowed)";
    case K::MemoryGrantExceeded: return "memory grant exceeded (" + a + " bytes allowed)";
    case K::HostNotGranted: return "host not in this skerrow's grant: " + t;
    case K::AgentNotGranted: return "agent not in this skerrow's grant: " + t;
    case K::FetchBudgetExhausted: return "fetch budget exhausted (" + a + " allowed)";
    case K::DelegationBudgetExhausted: return "delegation budget exhausted (" + a + " allowed)";
    case K::LlmCallBudgetExhausted: return "llm call budget exhausted (" + a + " allowed)";
    case K::Estimated: return "estimated: the guest asked for an effect and this cast answers none";
    case K::LogBudgetExhausted: return "log budget exhausted (" + a + " bytes allowed)";
    case K::ActionNotGranted: return "action not in this skerrow's grant: " + t;
    case K::InvocationBudgetExhausted: return "invocation budget exhausted (" + a + " allowed)";
    case K::SeedNotGranted: return "the seed capability is not in this skerrow's grant";
    case K::PayloadTooLarge: return "payload exceeds " + a + " bytes";
    case K::HostError: return "host error: " + t;
    case K::AbiViolation: return "guest violated the ABI: " + t;
    case K::GuestTrapped: return "guest trapped: " + t;
    case K::AtCapacity: return "runtime at capacity: all " + a + " instance slots are in use";
    case K::HostPanicked: return "host implementation panicked during " + t;
    case K::EffectTimeExhausted: return "effect-time budget exhausted (" + d + " allowed)";
    case K::OutOfPixie: return "out of pixie: " + a + " needed, " + b + " granted";
    case K::PriceExceedsMax: return "price of " + a + " exceeds the declared price_max " + b;
    case K::EvidenceUnavailable:
      // Uses the display spelling, such as "Attested", and not the lowercase JSON one.
      return "this skerro cannot carry the required evidence: " +
             std::string(evidence_display_name(evidence_));
    case K::InvocationCostExceeded:
      return "invocation cost " + a + " against a reserved pixie_max of " + b;
    case K::RequirementsContradict: return "requirements contradict the artifact: " + t;
    case K::InvalidGrant: return "invalid grant: " + t;
    case K::InvalidRuntimeConfig: return "invalid runtime config: " + t;
    case K::ForeignArtifact: return "this artifact was sealed by a different runtime";
    case K::GrantMemoryTooLarge:
      return "grant asks for " + a + " bytes of memory; this runtime allows " + b;
    case K::Engine: return "engine: " + t;
  }
  // Reached only if kind_ matches no case above. With no default label, compilers that check enum
  // switches can warn when a new kind lacks its message.
  return t;
}

// Goes through to_string, so streamed errors and string errors read the same.
std::ostream& operator<<(std::ostream& os, const SkerrowError& e) { return os << e.to_string(); }

}  // namespace skerrow
