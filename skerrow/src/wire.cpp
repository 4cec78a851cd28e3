/*
 * Turns request, response and requirement records into bytes and back. The bytes hold no field
 * names or type marks, so an encode and its matching decode must list the same fields in the same
 * order. Writing goes from encode through encode_fields to one put overload per field, all
 * appending to one buffer through a Writer. Reading mirrors this: decode_fields runs a get
 * overload per field over one Reader, and the first failure turns the whole result into nullopt.
 * Integers travel in groups of seven bits, lowest group first; strings, byte runs and lists start
 * with a length.
 */
#include "skerrow/wire.h"

#include <algorithm>

namespace skerrow {

std::string_view tier_name(Tier t) {
  switch (t) {
    case Tier::Fast: return "fast";
    case Tier::Balanced: return "balanced";
    case Tier::Best: return "best";
  }
  // Reached only by a value outside the enumeration. With no default label above, compilers that
  // check switches can warn when a new tier lacks a name.
  return "fast";
}

std::string_view effort_name(Effort e) {
  switch (e) {
    case Effort::Low: return "low";
    case Effort::Medium: return "medium";
    case Effort::High: return "high";
  }
  return "low";
}

namespace wire {

// Walks one sequence at a time: the lead byte sets the length and the range of the second byte,
// and later bytes need only be continuations. E2 82 AC passes as one sequence of three. Empty
// input is valid.
bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 fall through to the refusal because they could only start over-long forms of
    // ASCII; 80 to BF cannot start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no over-long forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // F0 followed by 80 to 8F would spell a code point below U+10000, which fits in three bytes.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads below: it proves that all len bytes exist. The subtraction cannot
    // wrap, since i < n here.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// ---- writing -------------------------------------------------------------------------------

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits, and bit 7 says that more bytes follow. 300 goes out as AC
    // 02: 0x2C with the mark, then 300 >> 7 = 2.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::text(std::string_view s) {
  varint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  varint(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

namespace {

void put(Writer& w, std::uint64_t v) { w.varint(v); }
void put(Writer& w, std::uint32_t v) { w.varint(v); }
void put(Writer& w, std::uint16_t v) { w.varint(v); }
void put(Writer& w, bool v) { w.boolean(v); }
void put(Writer& w, const std::string& v) { w.text(v); }
void put(Writer& w, const Bytes& v) { w.bytes(v); }
// The enumerator's number is what gets stored, so renumbering the enumeration changes the meaning
// of bytes already written.
void put(Writer& w, Tier v) { w.varint(static_cast<std::uint32_t>(v)); }
void put(Writer& w, Effort v) { w.varint(static_cast<std::uint32_t>(v)); }
void put(Writer& w, SecretUse v) { w.varint(static_cast<std::uint32_t>(v)); }
void put(Writer& w, const Intent& v) {
  put(w, v.tier);
  put(w, v.effort);
}
void put(Writer& w, const SecretNeed& v) {
  put(w, v.host);
  put(w, v.name);
  put(w, v.use);
}
template <class A, class B>
void put(Writer& w, const std::pair<A, B>& v) {
  put(w, v.first);
  put(w, v.second);
}
// An absent value costs one zero byte; a present one is a 1 followed by the value, so a 32-bit 5
// becomes 01 05.
template <class T>
void put(Writer& w, const std::optional<T>& v) {
  w.boolean(v.has_value());
  if (v) put(w, *v);
}
// Stands below the overloads its elements use, because a template here finds the put functions
// declared above it. The 32-bit list {1, 300} becomes 02 01 AC 02.
template <class T>
void put(Writer& w, const std::vector<T>& v) {
  w.varint(v.size());
  for (const auto& e : v) put(w, e);
}

// The comma fold writes the fields strictly left to right, so the argument order is the byte
// order.
template <class... Fields>
Bytes encode_fields(const Fields&... fields) {
  Bytes out;
  Writer w(out);
  (put(w, fields), ...);
  return out;
}

}  // namespace

Bytes encode(const FetchRequest& r) {
  return encode_fields(r.method, r.url, r.headers, r.body, r.price_max);
}
Bytes encode(const FetchResponse& r) { return encode_fields(r.status, r.headers, r.body, r.pixie); }
Bytes encode(const LlmRequest& r) {
  return encode_fields(r.prompt, r.system, r.max_output_bytes, r.intent);
}
Bytes encode(const DelegateRequest& r) { return encode_fields(r.agent, r.prompt, r.intent); }
Bytes encode(const InvokeRequest& r) { return encode_fields(r.action, r.input, r.pixie_max); }
Bytes encode(const Seed& r) { return encode_fields(r.now_unix_ms, r.seed); }
// Passes the record whole, as a single field, so it gets the same bytes here as when it is nested
// in a request.
Bytes encode(const Intent& r) { return encode_fields(r); }
// Keep this order in step with decode_requirements. Swapping neighbours of the same type on one
// side would still decode, but into the wrong fields.
Bytes encode(const Requirements& r) {
  return encode_fields(r.hosts, r.secrets, r.agents, r.actions, r.fetches, r.delegations,
                       r.model_calls, r.invocations, r.log_bytes, r.memory_pages, r.reads_seed,
                       r.fuel_hint, r.intent, r.pixie_hint, r.payload_hint);
}

// ---- reading -------------------------------------------------------------------------------

std::optional<std::uint64_t> Reader::varint(int max_bytes, std::uint8_t last_byte_max) {
  std::uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ >= in_.size()) return std::nullopt;
    const std::uint8_t b = in_[pos_++];
    // The last permitted byte is checked by value, which rules out both overflow and a further
    // continuation mark. For u16, FF FF 03 gives 127 + 16256 + 49152 = 65535, while FF FF 04 is
    // refused because it would set bit 16.
    if (i == max_bytes - 1) {
      if (b > last_byte_max) return std::nullopt;
      return v | static_cast<std::uint64_t>(b) << (7 * i);
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// u16: the third byte carries bits 14 and 15 only; u32: the fifth byte bits 28 to 31; u64: the
// tenth byte bit 63.
std::optional<std::uint16_t> Reader::u16() {
  auto v = varint(3, 3);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}
std::optional<std::uint32_t> Reader::u32() {
  auto v = varint(5, 15);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}
std::optional<std::uint64_t> Reader::u64() { return varint(10, 1); }

std::optional<bool> Reader::boolean() {
  // Accepts just 0 and 1, and leaves the position where it was on failure.
  if (pos_ >= in_.size() || in_[pos_] > 1) return std::nullopt;
  return in_[pos_++] == 1;
}

std::optional<bool> Reader::tag() { return boolean(); }

std::optional<std::string> Reader::text() {
  auto len = u64();
  // Comparing with what remains, before any copy, bounds both the allocation and the pos_ + length
  // sums.
  if (!len || *len > remaining()) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(*len));
  // Runs before pos_ moves past the text; the length itself has been consumed by then.
  if (!is_utf8(s)) return std::nullopt;
  pos_ += s.size();
  return s;
}

std::optional<Bytes> Reader::bytes() {
  auto len = u64();
  if (!len || *len > remaining()) return std::nullopt;
  Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
          in_.begin() + static_cast<std::ptrdiff_t>(pos_ + *len));
  pos_ += b.size();
  return b;
}

namespace {

// The comma expression stores the value and yields true; on failure v keeps what it had. The
// overloads below follow the same pattern.
bool get(Reader& r, std::uint64_t& v) {
  auto x = r.u64();
  return x ? (v = *x, true) : false;
}
bool get(Reader& r, std::uint32_t& v) {
  auto x = r.u32();
  return x ? (v = *x, true) : false;
}
bool get(Reader& r, std::uint16_t& v) {
  auto x = r.u16();
  return x ? (v = *x, true) : false;
}
bool get(Reader& r, bool& v) {
  auto x = r.boolean();
  return x ? (v = *x, true) : false;
}
bool get(Reader& r, std::string& v) {
  auto x = r.text();
  return x ? (v = std::move(*x), true) : false;
}
bool get(Reader& r, Bytes& v) {
  auto x = r.bytes();
  return x ? (v = std::move(*x), true) : false;
}
// An enumeration of three values, as its position.
template <class E>
bool get_enum(Reader& r, E& v) {
  auto x = r.u32();
  // The limit belongs to enumerations numbered 0 to 2; a fourth enumerator would be refused here
  // until it is raised.
  if (!x || *x > 2) return false;
  v = static_cast<E>(*x);
  return true;
}
bool get(Reader& r, Tier& v) { return get_enum(r, v); }
bool get(Reader& r, Effort& v) { return get_enum(r, v); }
bool get(Reader& r, SecretUse& v) { return get_enum(r, v); }
bool get(Reader& r, Intent& v) { return get(r, v.tier) && get(r, v.effort); }
bool get(Reader& r, SecretNeed& v) { return get(r, v.host) && get(r, v.name) && get(r, v.use); }
template <class A, class B>
bool get(Reader& r, std::pair<A, B>& v) {
  return get(r, v.first) && get(r, v.second);
}
template <class T>
bool get(Reader& r, std::optional<T>& v) {
  auto present = r.tag();
  if (!present) return false;
  if (!*present) {
    v.reset();
    return true;
  }
  // Decodes into a local first, so v is not left holding a half-read value.
  T value{};
  if (!get(r, value)) return false;
  v = std::move(value);
  return true;
}
template <class T>
bool get(Reader& r, std::vector<T>& v) {
  auto n = r.count();
  if (!n) return false;
  // Trust the count only as far as the input can back it.
  v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, r.remaining())));
  // Appends without clearing, so v should arrive empty, as it does in the fresh records given to
  // decode_fields.
  for (std::uint64_t i = 0; i < *n; ++i) {
    T e{};
    if (!get(r, e)) return false;
    v.push_back(std::move(e));
  }
  return true;
}

template <class Record, class... Fields>
std::optional<Record> decode_fields(std::span<const std::uint8_t> in, Record rec,
                                    Fields Record::*... fields) {
  Reader r(in);
  // The && fold reads in argument order and stops at the first failure; the partly filled record
  // is then dropped.
  if (!(get(r, rec.*fields) && ...)) return std::nullopt;
  return rec;
}

}  // namespace

std::optional<FetchRequest> decode_fetch_request(std::span<const std::uint8_t> in) {
  return decode_fields(in, FetchRequest{}, &FetchRequest::method, &FetchRequest::url,
                       &FetchRequest::headers, &FetchRequest::body, &FetchRequest::price_max);
}
std::optional<LlmRequest> decode_llm_request(std::span<const std::uint8_t> in) {
  return decode_fields(in, LlmRequest{}, &LlmRequest::prompt, &LlmRequest::system,
                       &LlmRequest::max_output_bytes, &LlmRequest::intent);
}
std::optional<DelegateRequest> decode_delegate_request(std::span<const std::uint8_t> in) {
  return decode_fields(in, DelegateRequest{}, &DelegateRequest::agent, &DelegateRequest::prompt,
                       &DelegateRequest::intent);
}
std::optional<InvokeRequest> decode_invoke_request(std::span<const std::uint8_t> in) {
  return decode_fields(in, InvokeRequest{}, &InvokeRequest::action, &InvokeRequest::input,
                       &InvokeRequest::pixie_max);
}
std::optional<FetchResponse> decode_fetch_response(std::span<const std::uint8_t> in) {
  return decode_fields(in, FetchResponse{}, &FetchResponse::status, &FetchResponse::headers,
                       &FetchResponse::body, &FetchResponse::pixie);
}
std::optional<Seed> decode_seed(std::span<const std::uint8_t> in) {
  return decode_fields(in, Seed{}, &Seed::now_unix_ms, &Seed::seed);
}
std::optional<Requirements> decode_requirements(std::span<const std::uint8_t> in) {
  using R = Requirements;
  return decode_fields(in, R{}, &R::hosts, &R::secrets, &R::agents, &R::actions, &R::fetches,
                       &R::delegations, &R::model_calls, &R::invocations, &R::log_bytes,
                       &R::memory_pages, &R::reads_seed, &R::fuel_hint, &R::intent,
                       &R::pixie_hint, &R::payload_hint);
}
// A price is a bare integer with no record around it, hence the direct read.
std::optional<std::uint64_t> decode_price(std::span<const std::uint8_t> in) {
  Reader r(in);
  return r.u64();
}

}  // namespace wire
}  // namespace skerrow
