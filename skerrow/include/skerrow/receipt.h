#pragma once
// The account of one cast: what it was granted, what it used, every effect with its price, the
// prices in force and the evidence it carries; its compact JSON form and its signature.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skerrow/duration.h"
#include "skerrow/evidence.h"
#include "skerrow/host.h"
#include "skerrow/pixie.h"
#include "skerrow/wire.h"

namespace skerrow {

struct EgressRecord {
  std::string host;
  std::uint64_t bytes_out = 0;  // request envelope size
  std::uint64_t bytes_in = 0;   // response envelope size
  std::uint64_t pixie = 0;
  bool host_priced = false;
  bool pinned = false;
  std::uint64_t elapsed_us = 0;
  bool operator==(const EgressRecord&) const = default;
};

struct DeveloperPricedRecord {
  std::string host;
  std::uint64_t max = 0;
  std::uint64_t actual = 0;
  bool operator==(const DeveloperPricedRecord&) const = default;
};

struct InvocationRecord {
  std::string action;
  std::uint64_t pixie_max = 0;
  std::uint64_t pixie = 0;
  std::string output_hash;
  std::uint64_t elapsed_us = 0;
  bool operator==(const InvocationRecord&) const = default;
};

struct DelegationRecord {
  std::string agent;
  std::uint64_t prompt_bytes = 0;
  std::uint64_t reply_bytes = 0;
  std::uint64_t pixie = 0;
  bool host_priced = false;
  std::optional<Intent> intent;
  std::optional<std::string> served_by;
  std::uint64_t elapsed_us = 0;
  bool operator==(const DelegationRecord&) const = default;
};

struct LlmCall {
  std::uint64_t prompt_bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t reply_bytes = 0;
  bool early_stopped = true;  // until the end of the reply is reached
  std::uint64_t pixie = 0;
  bool host_priced = false;
  std::optional<Intent> intent;
  std::optional<std::string> served_by;
  std::uint64_t elapsed_us = 0;
  bool operator==(const LlmCall&) const = default;
};

struct Receipt {
  std::string artifact;
  std::uint64_t pixie_granted = 0;
  std::uint64_t pixie_spent = 0;
  std::uint64_t pixie_occupancy = 0;
  std::uint64_t fuel_used = 0;
  Duration duration;
  Duration effect_time;
  std::vector<EgressRecord> egress;
  std::vector<DelegationRecord> delegations;
  std::vector<LlmCall> llm;
  std::uint32_t emits = 0;
  std::string output_hash;
  std::uint64_t pixie_emitted = 0;
  std::uint32_t logs = 0;
  std::uint64_t log_bytes = 0;
  std::uint64_t pixie_logged = 0;
  std::vector<InvocationRecord> invocations;
  std::vector<DeveloperPricedRecord> developer_priced;
  PixieSchedule schedule;
  std::vector<Evidence> evidence;
  std::vector<Evidence> required_evidence;
  std::optional<std::string> signer;     // public key, 64 lower-case hex characters
  std::optional<std::string> signature;  // 128 lower-case hex characters

  bool operator==(const Receipt&) const = default;

  // The compact JSON text: no whitespace, keys in field order, empty evidence lists and absent
  // optionals left out.
  std::string to_compact_json() const;
  // The same document as a JSON value.
  nlohmann::ordered_json to_json() const;

  // "skerrow-receipt-v1\n" followed by the compact JSON of the receipt without its signature.
  Bytes signing_bytes() const;
  // Signs in place; a signer failure leaves the receipt without signer and signature.
  void sign_with(const ReceiptSigner& signer);
};

// Lower-case hexadecimal, two characters per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace skerrow
