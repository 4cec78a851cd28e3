/*
 * Implements the host functions a guest imports and registers them with the linker. The request
 * imports check the call budget, copy and decode the request from guest memory, check any grants,
 * charge, call the host through host_call, record the outcome and answer the guest. CastState,
 * found through the store, carries limits, spending and records from one import to the next. A
 * returned text fails the import, and raise also keeps the typed error for the cast. Outside live
 * mode, fetch, invoke, delegate and llm_open note the request and then fail or answer from the
 * replayer.
 */
#include "skerrow/shims.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "skerrow/arith.h"
#include "skerrow/boundary.h"
#include "skerrow/cast.h"
#include "skerrow/wire.h"

namespace skerrow::shims {

namespace {

using engine::ValType;
// The failure text of an import (the guest then unwinds with a trap), or nothing.
using Fails = std::optional<std::string>;
template <class T>
using Step = Result<T, std::string>;

constexpr const char* kGuestUnset = "guest handles unset (shim outside a cast?)";

// Valid only for a store whose data pointer is set to the running cast; it is dereferenced without
// a check.
CastState& state_of(engine::Store& store) { return *store.data<CastState>(); }

// A guest i32 arrives in the low half of a 64-bit slot. Reading it as signed turns 0xFFFFFFFF into
// -1, which the sign checks below then refuse.
std::int32_t as_i32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Keeps the error as the cast's pending error (replacing any earlier one) and fails the import.
std::string raise(CastState& s, SkerrowError e) {
  // The text is built first, since e is moved from on the next line.
  std::string text = "skerrow: " + e.to_string();
  s.pending_error = std::move(e);
  return text;
}

// Lowers only `spent`, stopping at zero. An import that goes on successfully calls retune_fuel
// afterwards; the failing paths skip that because the guest unwinds.
void refund(CastState& s, std::uint64_t amount) { s.spent = arith::sat_sub(s.spent, amount); }

// Both numbers come from the guest, so sign and size are checked before memory is read. With a
// limit of 1024, a length of 1024 passes, while 1025 or -1 is refused as too large. A failure of
// read_memory is passed on as text without a pending error.
Step<Bytes> read_payload(CastState& s, std::int32_t offset, std::int32_t length) {
  if (offset < 0) return fail(raise(s, SkerrowError::abi_violation("negative payload pointer " + std::to_string(offset))));
  const std::uint64_t max = s.caps->max_payload_bytes;
  if (length < 0 || static_cast<std::uint64_t>(length) > max) return fail(raise(s, SkerrowError::payload_too_large(max)));
  if (!s.guest || !s.store) return fail(std::string(kGuestUnset));
  Bytes out;
  if (auto f = s.store->read_memory(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length), &out); !f)
    return fail(f.error().message);
  return out;
}

// Copies a reply into a buffer from the guest's allocator; returns (offset << 32) | length.
Step<std::uint64_t> write_reply(CastState& s, std::span<const std::uint8_t> bytes) {
  const std::uint64_t max = s.caps->max_payload_bytes;
  if (bytes.size() > max) return fail(raise(s, SkerrowError::payload_too_large(max)));
  if (!s.guest || !s.store) return fail(std::string(kGuestUnset));
  std::vector<std::uint64_t> out;
  // Runs guest code in the middle of an import, and does so for an empty reply too.
  if (auto f = s.store->call(s.guest->alloc, {bytes.size()}, &out); !f) return fail(f.error().message);
  const std::int32_t ptr = as_i32(out.at(0));
  if (ptr < 0) return fail(raise(s, SkerrowError::abi_violation("guest allocator returned " + std::to_string(ptr))));
  if (auto f = s.store->write_memory(static_cast<std::uint32_t>(ptr), bytes.data(), bytes.size()); !f) return fail(f.error().message);
  // Pointer 16 and length 5 pack to 0x0000001000000005.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ptr)) << 32) | bytes.size();
}

Step<std::uint64_t> write_reply(CastState& s, std::string_view text) {
  return write_reply(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Writes the reply and hands the guest its packed position.
template <class B>
Fails reply(CastState& s, std::uint64_t* res, const B& bytes) {
  auto packed = write_reply(s, bytes);
  if (!packed) return packed.error();
  res[0] = packed.value();
  return std::nullopt;
}

template <class T>
struct Called {
  T value;
  Duration elapsed;
};

// The effect wrapper around every host operation: host time is kept out of the compute budget,
// charged as occupancy, and a host fault becomes `HostPanicked` instead of a crash.
template <class F>
auto host_call(CastState& s, std::string_view op, F&& call) -> Step<Called<std::invoke_result_t<F>>> {
  using T = std::invoke_result_t<F>;
  const Caps& caps = *s.caps;
  // Checked only before a call, so one already running may overrun the limit; its time still
  // counts, and the next call is then refused.
  if (s.effect_time >= caps.max_effect_time) return fail(raise(s, SkerrowError::effect_time_exhausted(caps.max_effect_time)));
  // Moves the deadline out of reach, so epochs that pass while the host works do not stop the
  // guest.
  s.store->set_epoch_deadline(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  const auto t0 = std::chrono::steady_clock::now();
  // Stays empty if the call throws. That is reported only after time and occupancy have been
  // settled, so a throwing host operation is still paid for.
  std::optional<T> value;
  try {
    value.emplace(call());
  } catch (...) {
  }
  const auto t1 = std::chrono::steady_clock::now();
  const Duration elapsed = Duration::from_chrono(t1 - t0);
  s.effect_time = s.effect_time.saturating_add(elapsed);
  // Compute time is the time since the cast started less all host time, so effect_time must
  // already include this call. With 100 ms since the start, 70 of them in the host, and a budget
  // of 50, 30 are used and the new deadline is 20.
  const std::uint64_t used_ms = Duration::from_chrono(t1 - s.started).saturating_sub(s.effect_time).whole_millis();
  // What is left of the compute budget, and nothing more: a spent budget stops the guest at its
  // next fuel check, however short the host calls that keep it busy.
  s.store->set_epoch_deadline(arith::sat_sub(s.compute_ms, used_ms));
  // Worked out from the total host time, so fractions add up: two calls of 0.6 ms raise the target
  // from 0 to one per_effect_ms, where rounding each call down would charge nothing. Only the rise
  // over the occupancy already paid is due.
  const std::uint64_t target = arith::sat_mul(caps.schedule->per_effect_ms, s.effect_time.whole_millis());
  if (target > s.occupancy) {
    const std::uint64_t diff = target - s.occupancy;
    if (auto f = metering::charge(s, diff)) return fail(*f);
    s.occupancy += diff;
  }
  if (!value) return fail(raise(s, SkerrowError::host_panicked(op)));
  return Called<T>{std::move(*value), elapsed};
}

std::uint64_t elapsed_us(Duration d) { return d.whole_micros(); }

// ---- outside live mode: note the ask, then answer from the recording or not at all ----

void note_ask(CastState& s, EffectAsk::Kind kind, auto request) {
  s.mode.asks.push_back(EffectAsk{kind, std::move(request), metering::fuel_used(s)});
}

std::string host_error(CastState& s, std::string text) {
  return raise(s, SkerrowError::host_error(std::move(text)));
}

// ---- the imports ----

Fails fetch(engine::Store& store, const std::uint64_t* args, std::uint64_t* res) {
  CastState& s = state_of(store);
  const Caps& caps = *s.caps;
  const PixieSchedule& prices = *caps.schedule;
  if (s.egress.size() >= caps.max_fetches) return raise(s, SkerrowError::fetch_budget_exhausted(caps.max_fetches));
  auto payload = read_payload(s, as_i32(args[0]), as_i32(args[1]));
  if (!payload) return payload.error();
  auto req = wire::decode_fetch_request(payload.value());
  if (!req) return raise(s, SkerrowError::abi_violation("bad fetch request: malformed envelope"));
  // Done before the host is extracted, because some URL parsers read a backslash as a slash and
  // could see another host than the one checked here.
  for (unsigned char c : req->url)
    if (c <= 32 || c == 92 || c == 127)
      return raise(s, SkerrowError::abi_violation("fetch url contains control, whitespace, or backslash"));
  if (req->method.empty() || std::any_of(req->method.begin(), req->method.end(),
                                         [](unsigned char c) { return c < 33 || c > 126; }))
    return raise(s, SkerrowError::abi_violation("fetch method is not a plain HTTP token"));
  for (const auto& [name, value] : req->headers) {
    // The length is given because the set starts with NUL; without it the string would be empty
    // and match nothing.
    auto bad = [](const std::string& t) { return t.find_first_of(std::string("\0\n\r", 3)) != std::string::npos; };
    if (bad(name) || bad(value))
      return raise(s, SkerrowError::abi_violation("fetch header " + name + " carries CR, LF, or NUL (value " +
                                                  std::to_string(value.size()) + " bytes)"));
  }
  auto authority = boundary::authority_of(req->url);
  if (!authority) return raise(s, SkerrowError::abi_violation("fetch url has no host"));
  const bool admitted = std::any_of(caps.allowed_hosts.begin(), caps.allowed_hosts.end(), [&](const std::string& e) {
    return boundary::entry_admits(e, authority->host, authority->port);
  });
  if (!admitted) return raise(s, SkerrowError::host_not_granted(authority->host));

  // Comes after the grant checks, so an ungranted request fails alike in each mode, and before
  // charging and secret substitution, so the request noted or replayed is still the text the guest
  // wrote.
  if (s.mode.kind != CastMode::Kind::Live) {
    note_ask(s, EffectAsk::Kind::Fetch, *req);
    if (s.mode.kind == CastMode::Kind::Estimate || !s.mode.replayer) return raise(s, SkerrowError::estimated());
    auto resp = s.mode.replayer->fetch(*req, {});
    if (!resp) return host_error(s, std::move(resp).error());
    return reply(s, res, wire::encode(resp.value()));
  }

  // The fixed fee stays spent even when the fetch fails. The reservation for price_max is charged
  // separately, so that undo can return it alone.
  if (auto f = metering::charge(s, prices.per_fetch)) return f;
  const std::optional<std::uint64_t> reservation = req->price_max;
  if (reservation)
    if (auto f = metering::charge(s, *reservation)) return f;
  auto undo = [&] {
    if (reservation) refund(s, *reservation);
  };
  // Secrets go into this copy only, and only into the url and the header values; req keeps the
  // guest's own text.
  FetchRequest sent = *req;
  sent.url = boundary::substitute_secrets(req->url, authority->host, caps.secrets, boundary::percent_encode);
  for (auto& header : sent.headers)
    header.second = boundary::substitute_secrets(header.second, authority->host, caps.secrets, boundary::identity);
  const std::vector<IpAddr> pins = caps.pins_for(authority->host);
  auto called = host_call(s, "fetch", [&] { return s.host->fetch(std::move(sent), pins); });
  if (!called) {
    undo();
    return called.error();
  }
  HostResult<FetchResponse>& answer = called.value().value;
  if (!answer) {
    undo();
    return host_error(s, std::move(answer).error());
  }
  if (answer->body.size() > caps.max_payload_bytes) {
    undo();
    return raise(s, SkerrowError::payload_too_large(caps.max_payload_bytes));
  }
  const Bytes envelope = wire::encode(answer.value());
  // A price set by the host replaces the one based on size, which counts the guest's encoded
  // request plus the encoded response.
  const std::uint64_t cost = answer->pixie ? *answer->pixie
                                           : arith::kib_price(prices.per_egress_kib, arith::sat_add(payload->size(), envelope.size()));
  // The actual price starts at the maximum and stays there if price() is never called. Only the
  // latest fetch with a price_max can be settled, as the index is overwritten. With a fee of 5, a
  // maximum of 100 and a host price of 7, `spent` rises by 112 besides occupancy, and price(60)
  // later returns 40.
  if (req->price_max) {
    s.developer_priced.push_back({authority->host, *req->price_max, *req->price_max});
    s.awaiting_price = s.developer_priced.size() - 1;
  }
  // Appended before the charge, so a fetch that did happen is on record even when the cast cannot
  // pay for it. Its pixie leaves out the reservation, which developer_priced holds.
  s.egress.push_back(EgressRecord{authority->host, payload->size(), envelope.size(), arith::sat_add(prices.per_fetch, cost),
                                  answer->pixie.has_value(), !pins.empty(), elapsed_us(called.value().elapsed)});
  if (auto f = metering::charge(s, cost)) return f;
  return reply(s, res, envelope);
}

Fails price(engine::Store& store, const std::uint64_t* args, std::uint64_t* res) {
  CastState& s = state_of(store);
  res[0] = 0;
  auto payload = read_payload(s, as_i32(args[0]), as_i32(args[1]));
  if (!payload) return payload.error();
  auto actual = wire::decode_price(payload.value());
  if (!actual) return raise(s, SkerrowError::abi_violation("bad price request: malformed envelope"));
  // Outside live mode fetch reserves nothing, so a well-formed price is accepted without effect.
  if (s.mode.kind != CastMode::Kind::Live) return std::nullopt;
  if (!s.awaiting_price)
    return raise(s, SkerrowError::abi_violation(
                        "nothing awaiting a price: price() follows a fetch that declared price_max, at most once"));
  DeveloperPricedRecord& rec = s.developer_priced[*s.awaiting_price];
  if (*actual > rec.max) return raise(s, SkerrowError::price_exceeds_max(*actual, rec.max));
  rec.actual = *actual;
  // Clearing the index is what makes a second price() for the same fetch fail.
  s.awaiting_price.reset();
  refund(s, rec.max - *actual);
  return metering::retune_fuel(s);
}

Fails invoke(engine::Store& store, const std::uint64_t* args, std::uint64_t* res) {
  CastState& s = state_of(store);
  const Caps& caps = *s.caps;
  if (s.invocations.size() >= caps.max_invocations)
    return raise(s, SkerrowError::invocation_budget_exhausted(caps.max_invocations));
  auto payload = read_payload(s, as_i32(args[0]), as_i32(args[1]));
  if (!payload) return payload.error();
  auto req = wire::decode_invoke_request(payload.value());
  if (!req) return raise(s, SkerrowError::abi_violation("bad invoke request: malformed envelope"));
  // Action names must match exactly, whereas delegate ignores ASCII case in agent names.
  if (std::find(caps.actions.begin(), caps.actions.end(), req->action) == caps.actions.end())
    return raise(s, SkerrowError::action_not_granted(req->action));

  if (s.mode.kind != CastMode::Kind::Live) {
    note_ask(s, EffectAsk::Kind::Invocation, *req);
    if (s.mode.kind == CastMode::Kind::Estimate || !s.mode.replayer) return raise(s, SkerrowError::estimated());
    auto resp = s.mode.replayer->invoke(*req);
    if (!resp) return host_error(s, std::move(resp).error());
    return reply(s, res, resp->output);
  }

  // The guest's own maximum is charged before the host acts. With a maximum of 50 and a cost of
  // 30, 20 come back at the end; a failed call or an oversized output returns all 50.
  const std::uint64_t reserved = req->pixie_max;
  if (auto f = metering::charge(s, reserved)) return f;
  auto called = host_call(s, "invoke", [&] { return s.host->invoke(*req); });
  if (!called) {
    refund(s, reserved);
    return called.error();
  }
  HostResult<InvokeResponse>& answer = called.value().value;
  if (!answer) {
    refund(s, reserved);
    return host_error(s, std::move(answer).error());
  }
  if (answer->output.size() > caps.max_payload_bytes) {
    refund(s, reserved);
    return raise(s, SkerrowError::payload_too_large(caps.max_payload_bytes));
  }
  // Recorded at the full reservation first. If the cost turns out higher, the import fails with
  // that record in place and nothing refunded, since the action has run.
  s.invocations.push_back(InvocationRecord{req->action, reserved, reserved, artifact_digest(answer->output),
                                           elapsed_us(called.value().elapsed)});
  if (answer->pixie > reserved) return raise(s, SkerrowError::invocation_cost_exceeded(answer->pixie, reserved));
  s.invocations.back().pixie = answer->pixie;
  refund(s, reserved - answer->pixie);
  // Comes before the reply because that runs the guest's allocator, which needs fuel that reflects
  // the refund.
  if (auto f = metering::retune_fuel(s)) return f;
  return reply(s, res, answer->output);
}

Fails delegate(engine::Store& store, const std::uint64_t* args, std::uint64_t* res) {
  CastState& s = state_of(store);
  const Caps& caps = *s.caps;
  if (s.delegations.size() >= caps.max_delegations)
    return raise(s, SkerrowError::delegation_budget_exhausted(caps.max_delegations));
  auto payload = read_payload(s, as_i32(args[0]), as_i32(args[1]));
  if (!payload) return payload.error();
  auto req = wire::decode_delegate_request(payload.value());
  if (!req) return raise(s, SkerrowError::abi_violation("bad delegate request: malformed envelope"));
  if (std::none_of(caps.agents.begin(), caps.agents.end(),
                   [&](const std::string& a) { return ascii_iequal(a, req->agent); }))
    return raise(s, SkerrowError::agent_not_granted(req->agent));

  if (s.mode.kind != CastMode::Kind::Live) {
    note_ask(s, EffectAsk::Kind::Delegation, *req);
    if (s.mode.kind == CastMode::Kind::Estimate || !s.mode.replayer) return raise(s, SkerrowError::estimated());
    auto answer = s.mode.replayer->delegate(*req);
    if (!answer) return host_error(s, std::move(answer).error());
    return reply(s, res, std::string_view(answer->text));
  }

  const PixieSchedule& prices = *caps.schedule;
  if (auto f = metering::charge(s, prices.per_delegation)) return f;
  auto called = host_call(s, "delegate", [&] { return s.host->delegate(*req); });
  if (!called) return called.error();
  HostResult<Delegation>& answer = called.value().value;
  if (!answer) return host_error(s, std::move(answer).error());
  // Without a host price, the fee charged above is the whole cost apart from occupancy. A text
  // over the payload limit is refused only by the reply, after it has been recorded and charged.
  const std::uint64_t host_pixie = answer->pixie.value_or(0);
  s.delegations.push_back(DelegationRecord{req->agent, req->prompt.size(), answer->text.size(),
                                           arith::sat_add(prices.per_delegation, host_pixie), answer->pixie.has_value(),
                                           req->intent, answer->served_by, elapsed_us(called.value().elapsed)});
  if (auto f = metering::charge(s, host_pixie)) return f;
  return reply(s, res, std::string_view(answer->text));
}

Fails llm_open(engine::Store& store, const std::uint64_t* args, std::uint64_t* res) {
  CastState& s = state_of(store);
  const Caps& caps = *s.caps;
  if (s.llm.size() >= caps.max_llm_calls) return raise(s, SkerrowError::llm_call_budget_exhausted(caps.max_llm_calls));
  auto payload = read_payload(s, as_i32(args[0]), as_i32(args[1]));
  if (!payload) return payload.error();
  auto req = wire::decode_llm_request(payload.value());
  if (!req) return raise(s, SkerrowError::abi_violation("bad llm request: malformed envelope"));
  // Taken now because the live path moves req into the host call; intent is copied further down
  // for the same reason.
  const std::uint64_t input_size = req->prompt.size() + (req->system ? req->system->size() : 0);

  if (s.mode.kind != CastMode::Kind::Live) {
    note_ask(s, EffectAsk::Kind::ModelCall, *req);
    if (s.mode.kind == CastMode::Kind::Estimate || !s.mode.replayer) return raise(s, SkerrowError::estimated());
    auto stream = s.mode.replayer->llm_open(*req);
    if (!stream) return host_error(s, std::move(stream).error());
    LlmCall call;
    call.prompt_bytes = input_size;
    call.intent = req->intent;
    call.served_by = stream.value()->served_by();
    s.llm.push_back(LlmSlot{std::move(call), std::move(stream).value()});
    // The id is the slot's index. None of these imports removes a slot, so an id keeps its meaning
    // and the slot count serves as the count of calls opened.
    res[0] = static_cast<std::uint32_t>(s.llm.size() - 1);
    return std::nullopt;
  }

  const PixieSchedule& prices = *caps.schedule;
  const std::uint64_t cost = arith::sat_add(prices.per_llm_call, arith::kib_price(prices.per_llm_input_kib, input_size));
  // Input is paid for on opening and output chunk by chunk in llm_next. The charge stays even if
  // the host fails to open the stream.
  if (auto f = metering::charge(s, cost)) return f;
  const std::optional<Intent> intent = req->intent;
  auto called = host_call(s, "llm_open", [&] { return s.host->llm_open(std::move(*req)); });
  if (!called) return called.error();
  HostResult<std::unique_ptr<LlmStream>>& answer = called.value().value;
  if (!answer) return host_error(s, std::move(answer).error());
  LlmCall call;
  call.prompt_bytes = input_size;
  call.pixie = cost;
  call.intent = intent;
  call.served_by = answer.value()->served_by();
  call.elapsed_us = elapsed_us(called.value().elapsed);
  s.llm.push_back(LlmSlot{std::move(call), std::move(answer).value()});
  res[0] = static_cast<std::uint32_t>(s.llm.size() - 1);
  return std::nullopt;
}

Fails llm_next(engine::Store& store, const std::uint64_t* args, std::uint64_t* res) {
  CastState& s = state_of(store);
  // Zero tells the guest that the stream has ended. There is no mode check: a replayed stream is
  // read, timed and charged like a live one.
  res[0] = 0;
  const std::int32_t id = as_i32(args[0]);
  if (id < 0 || static_cast<std::size_t>(id) >= s.llm.size())
    return raise(s, SkerrowError::abi_violation("no llm stream with id " + std::to_string(id)));
  // Goes back into the slot only once a chunk has been accepted, so the end or a failure destroys
  // the stream. A later call finds the slot empty and answers zero again.
  std::unique_ptr<LlmStream> stream = std::move(s.llm[id].stream);
  if (!stream) return std::nullopt;
  auto called = host_call(s, "llm_next", [&]() -> HostResult<std::optional<LlmChunk>> {
    // Empty chunks are passed over, so a chunk handed to the guest has a nonzero length and its
    // packed position cannot equal the end marker.
    for (;;) {
      auto next = stream->next_chunk();
      if (!next || !next.value() || !next.value()->text.empty()) return next;
    }
  });
  if (!called) return called.error();  // the stream is dropped for good
  LlmCall& rec = s.llm[id].call;
  const Duration elapsed = called.value().elapsed;
  auto& answer = called.value().value;
  if (!answer) return host_error(s, std::move(answer).error());
  if (!answer.value()) {
    rec.elapsed_us = arith::sat_add(rec.elapsed_us, elapsed_us(elapsed));
    rec.early_stopped = false;
    return std::nullopt;
  }
  const LlmChunk& chunk = *answer.value();
  rec.elapsed_us = arith::sat_add(rec.elapsed_us, elapsed_us(elapsed));
  rec.chunks += 1;
  rec.reply_bytes = arith::sat_add(rec.reply_bytes, chunk.text.size());
  if (chunk.pixie) rec.host_priced = true;
  const std::uint64_t cost = chunk.pixie ? *chunk.pixie : arith::kib_price(s.caps->schedule->per_llm_kib, chunk.text.size());
  // The chunk and byte counts already include this chunk, but pixie grows only once the charge has
  // gone through.
  if (auto f = metering::charge(s, cost)) return f;
  rec.pixie = arith::sat_add(rec.pixie, cost);
  // The limit applies to the whole reply: with 100 bytes allowed, two chunks of 60 fail at the
  // second, after it has been charged.
  if (rec.reply_bytes > s.caps->max_payload_bytes)
    return raise(s, SkerrowError::payload_too_large(s.caps->max_payload_bytes));
  s.llm[id].stream = std::move(stream);
  return reply(s, res, std::string_view(chunk.text));
}

Fails emit(engine::Store& store, const std::uint64_t* args, std::uint64_t*) {
  CastState& s = state_of(store);
  const Caps& caps = *s.caps;
  auto payload = read_payload(s, as_i32(args[0]), as_i32(args[1]));
  if (!payload) return payload.error();
  const std::uint64_t total = s.output.size() + payload->size();
  if (total > caps.max_payload_bytes) return raise(s, SkerrowError::payload_too_large(caps.max_payload_bytes));
  // Prices the whole output so far and charges only the difference, so cutting it into small emits
  // costs the same as one large one. If the price of the total rises from 2 to 3, this call is
  // charged 1.
  const std::uint64_t cost = arith::kib_price(caps.schedule->per_egress_kib, total);
  if (auto f = metering::charge(s, arith::sat_sub(cost, s.pixie_emitted))) return f;
  auto called = host_call(s, "emit", [&] {
    s.host->emit(payload.value());
    // host_call keeps the result in an optional, which cannot hold void.
    return true;
  });
  if (!called) return called.error();
  // Output, count and running price change only after the host call came through; the counter
  // stops at its maximum instead of wrapping.
  s.output.insert(s.output.end(), payload->begin(), payload->end());
  if (s.emits < std::numeric_limits<std::uint32_t>::max()) s.emits++;
  s.pixie_emitted = cost;
  return std::nullopt;
}

Fails log(engine::Store& store, const std::uint64_t* args, std::uint64_t* res) {
  CastState& s = state_of(store);
  const Caps& caps = *s.caps;
  res[0] = 0;
  auto payload = read_payload(s, as_i32(args[0]), as_i32(args[1]));
  if (!payload) return payload.error();
  const std::uint64_t total = arith::sat_add(s.log_bytes, payload->size());
  if (total > caps.max_log_bytes) return raise(s, SkerrowError::log_budget_exhausted(caps.max_log_bytes));
  // The same running-total pricing as in emit, with a total of its own.
  const std::uint64_t cost = arith::kib_price(caps.schedule->per_egress_kib, total);
  if (auto f = metering::charge(s, arith::sat_sub(cost, s.pixie_logged))) return f;
  const LogRecord record{metering::fuel_used(s), std::move(payload).value()};
  auto called = host_call(s, "log", [&] {
    s.host->log(record);
    return true;
  });
  if (!called) return called.error();
  if (s.logs < std::numeric_limits<std::uint32_t>::max()) s.logs++;
  s.log_bytes = total;
  s.pixie_logged = cost;
  return std::nullopt;
}

Fails seed(engine::Store& store, const std::uint64_t*, std::uint64_t* res) {
  CastState& s = state_of(store);
  if (!s.caps->seed) return raise(s, SkerrowError::seed_not_granted());
  // Once the host has given a seed, later calls in the cast get the same one. A failure is not
  // cached.
  if (!s.seed_cache) {
    auto called = host_call(s, "seed", [&] { return s.host->seed(); });
    if (!called) return called.error();
    auto& answer = called.value().value;
    if (!answer) return host_error(s, std::move(answer).error());
    s.seed_cache = answer.value();
  }
  return reply(s, res, wire::encode(*s.seed_cache));
}

}  // namespace

// Stops at the first import the linker refuses. Each signature must fit what its function writes:
// emit, declared without a result, leaves res alone, while price and log declare one but only ever
// answer zero.
engine::Result<> define_imports(engine::Linker& linker) {
  using Sig = engine::Signature;
  const Sig buffer_to_i64{{ValType::I32, ValType::I32}, {ValType::I64}};
  struct Import {
    const char* name;
    Sig sig;
    engine::HostFn fn;
  };
  const Import imports[] = {
      {"fetch", buffer_to_i64, fetch},
      {"delegate", buffer_to_i64, delegate},
      {"llm_open", {{ValType::I32, ValType::I32}, {ValType::I32}}, llm_open},
      {"llm_next", {{ValType::I32}, {ValType::I64}}, llm_next},
      {"price", buffer_to_i64, price},
      {"invoke", buffer_to_i64, invoke},
      {"emit", {{ValType::I32, ValType::I32}, {}}, emit},
      {"log", buffer_to_i64, log},
      {"seed", {{}, {ValType::I64}}, seed},
  };
  for (const Import& im : imports)
    if (auto f = linker.define("skerrow", im.name, im.sig, im.fn); !f) return f;
  return {};
}

}  // namespace skerrow::shims
