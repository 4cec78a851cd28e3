#pragma once
// The records that cross the guest boundary and reach the host, and their envelope encoding:
// fields in declaration order, LEB128 integers, length-prefixed texts, byte strings and lists.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skerrow {

using Bytes = std::vector<std::uint8_t>;
// (name, value) pairs kept in order, duplicates allowed.
using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class Tier { Fast, Balanced, Best };
enum class Effort { Low, Medium, High };

std::string_view tier_name(Tier t);      // "fast", "balanced", "best"
std::string_view effort_name(Effort e);  // "low", "medium", "high"

struct Intent {
  Tier tier = Tier::Fast;
  Effort effort = Effort::Low;
  bool operator==(const Intent&) const = default;
};

struct FetchRequest {
  std::string method;
  std::string url;  // may hold secret placeholders
  Pairs headers;    // values may hold secret placeholders
  Bytes body;
  std::optional<std::uint64_t> price_max;  // developer price the guest accepts, settled later
  bool operator==(const FetchRequest&) const = default;
};

struct FetchResponse {
  std::uint16_t status = 0;
  Pairs headers;
  Bytes body;
  std::optional<std::uint64_t> pixie;  // the host's own price, replacing the egress price
  bool operator==(const FetchResponse&) const = default;
};

struct LlmRequest {
  std::string prompt;
  std::optional<std::string> system;
  std::optional<std::uint64_t> max_output_bytes;  // passed on to the host, not enforced
  std::optional<Intent> intent;
  bool operator==(const LlmRequest&) const = default;
};

struct DelegateRequest {
  std::string agent;
  std::string prompt;
  std::optional<Intent> intent;
  bool operator==(const DelegateRequest&) const = default;
};

struct Delegation {
  std::string text;
  std::optional<std::uint64_t> pixie;  // present when the host priced the delegation
  std::optional<std::string> served_by;
  bool operator==(const Delegation&) const = default;
};

struct InvokeRequest {
  std::string action;
  Bytes input;
  std::uint64_t pixie_max = 0;  // reserved; the actual cost must not exceed it
  bool operator==(const InvokeRequest&) const = default;
};

struct InvokeResponse {
  Bytes output;
  std::uint64_t pixie = 0;  // the actual cost
  bool operator==(const InvokeResponse&) const = default;
};

struct LlmChunk {
  std::string text;
  std::optional<std::uint64_t> pixie;  // absent: priced by size
  bool operator==(const LlmChunk&) const = default;
};

struct Seed {
  std::uint64_t now_unix_ms = 0;
  std::uint64_t seed = 0;
  bool operator==(const Seed&) const = default;
};

struct LogRecord {
  std::uint64_t at_fuel = 0;  // fuel used when the guest logged
  Bytes bytes;
  bool operator==(const LogRecord&) const = default;
};

// How a module means to use a secret it declares; decoded, never acted on.
enum class SecretUse { Header, Url, Body };

struct SecretNeed {
  std::string host;
  std::string name;
  SecretUse use = SecretUse::Header;
  bool operator==(const SecretNeed&) const = default;
};

// What a module declares in its custom section "skerrow.requirements". Sealing checks only the
// call counts and `reads_seed` against the imports; the other fields are declarations that the
// sandbox decodes and leaves alone.
struct Requirements {
  std::vector<std::string> hosts;
  std::vector<SecretNeed> secrets;
  std::vector<std::string> agents;
  std::vector<std::string> actions;
  std::uint32_t fetches = 0;
  std::uint32_t delegations = 0;
  std::uint32_t model_calls = 0;
  std::uint32_t invocations = 0;
  std::uint32_t log_bytes = 0;
  std::uint32_t memory_pages = 0;
  bool reads_seed = false;
  std::uint64_t fuel_hint = 0;
  std::optional<Intent> intent;
  std::uint64_t pixie_hint = 0;
  std::uint64_t payload_hint = 0;
  bool operator==(const Requirements&) const = default;
};

namespace wire {

// Appends envelope fields to a byte string. Encoding never fails.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void varint(std::uint64_t v);
  void boolean(bool b) { out_.push_back(b ? 1 : 0); }
  void text(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);

 private:
  Bytes& out_;
};

// Reads envelope fields from untrusted input. Every read returns nothing once the input is
// malformed or exhausted, and no read allocates more than the remaining input could fill.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<bool> boolean();
  // 0 absent, 1 present; anything else is malformed.
  std::optional<bool> tag();
  std::optional<std::string> text();  // must be valid UTF-8
  std::optional<Bytes> bytes();
  // A list's element count. Reserve at most `remaining()` elements for it: every element takes
  // at least one byte, so a larger count is a promise the input cannot keep.
  std::optional<std::uint64_t> count() { return u64(); }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::optional<std::uint64_t> varint(int max_bytes, std::uint8_t last_byte_max);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

Bytes encode(const FetchRequest& r);
Bytes encode(const FetchResponse& r);
Bytes encode(const LlmRequest& r);
Bytes encode(const DelegateRequest& r);
Bytes encode(const InvokeRequest& r);
Bytes encode(const Seed& r);
Bytes encode(const Intent& r);
Bytes encode(const Requirements& r);

// Decoders of the records that come from guest memory or a module's custom section. Bytes after
// the record are ignored.
std::optional<FetchRequest> decode_fetch_request(std::span<const std::uint8_t> in);
std::optional<LlmRequest> decode_llm_request(std::span<const std::uint8_t> in);
std::optional<DelegateRequest> decode_delegate_request(std::span<const std::uint8_t> in);
std::optional<InvokeRequest> decode_invoke_request(std::span<const std::uint8_t> in);
std::optional<FetchResponse> decode_fetch_response(std::span<const std::uint8_t> in);
std::optional<Seed> decode_seed(std::span<const std::uint8_t> in);
std::optional<Requirements> decode_requirements(std::span<const std::uint8_t> in);
// The price envelope: one u64, the actual price.
std::optional<std::uint64_t> decode_price(std::span<const std::uint8_t> in);

// True when `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace wire
}  // namespace skerrow
