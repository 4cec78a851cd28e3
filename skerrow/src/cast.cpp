/*
 * Runs a sealed guest once under a grant and returns its output or one error, with a receipt
 * either way. Checks that need no engine come first and refuse early; then a CastState is filled
 * with the fuel the grant can pay for, and run_guest drives the guest with it. The metering
 * functions work on that same state, so a charge during the run can lower the fuel left in the
 * store. The receipt is filled from the state once the store is gone.
 */
#include "skerrow/cast.h"

#include <algorithm>

#include "skerrow/arith.h"

namespace skerrow {

namespace {

const engine::Signature kAllocSig{{engine::ValType::I32}, {engine::ValType::I32}};
const engine::Signature kRunSig{{engine::ValType::I32, engine::ValType::I32}, {}};

// Deterministic follows from the grant alone; Signed needs a signer, and Attested needs one that
// lists it.
bool carries(const Skerrow& sk, Evidence level) {
  switch (level) {
    case Evidence::Deterministic: return effect_free(*sk.caps);
    case Evidence::Signed: return sk.signer != nullptr;
    case Evidence::Attested: {
      if (!sk.signer) return false;
      const auto ev = sk.signer->evidence();
      return std::find(ev.begin(), ev.end(), Evidence::Attested) != ev.end();
    }
  }
  return false;
}

// Serves refused and completed casts alike. Signing comes last, so callers must fill every other
// field before calling this.
void finish(const Skerrow& sk, Receipt& r) {
  r.required_evidence = sk.caps->required_evidence;
  if (effect_free(*sk.caps)) r.evidence.push_back(Evidence::Deterministic);
  if (sk.signer) {
    const auto ev = sk.signer->evidence();
    r.evidence.insert(r.evidence.end(), ev.begin(), ev.end());
    r.evidence.push_back(Evidence::Signed);
    r.sign_with(*sk.signer);
  }
}

Receipt empty_receipt(const Sealed& sealed, const Caps& caps) {
  Receipt r;
  r.artifact = sealed.digest;
  r.pixie_granted = caps.pixie;
  r.schedule = *caps.schedule;
  return r;
}

std::uint64_t fuel_price(const CastState& s, std::uint64_t fuel) {
  return arith::fuel_price(s.caps->schedule->per_million_fuel, fuel);
}

// A failure of the guest or the engine, turned into the cast's one error.
SkerrowError map_failure(const Skerrow& sk, CastState& s, const engine::Failure& f, std::uint64_t fuel_used) {
  const Caps& caps = *s.caps;
  // The order decides which cause is reported: an error recorded by charge, or a refused memory
  // growth, says more than the engine's stop kind and so goes first.
  if (s.pending_error) return *s.pending_error;
  if (s.memory_exceeded) return SkerrowError::memory_grant_exceeded(caps.max_memory_bytes);
  switch (f.kind) {
    case engine::StopKind::NoSlot: return SkerrowError::at_capacity(sk.runtime->config().pool_slots);
    case engine::StopKind::Interrupt: return SkerrowError::compute_budget_exceeded(caps.max_compute_time);
    case engine::StopKind::OutOfFuel:
      // The pixie set the limit, either from the start or after retune_fuel took fuel away. With
      // fuel priced at 40 and 60 spent, needed is 101, one more than is already used up.
      if (s.pixie_bound || s.fuel_removed != 0) {
        const std::uint64_t needed = arith::sat_add(arith::sat_add(fuel_price(s, fuel_used), s.spent), 1);
        return SkerrowError::out_of_pixie(needed, caps.pixie);
      }
      return SkerrowError::fuel_exhausted(fuel_used);
    case engine::StopKind::Other: break;
  }
  return SkerrowError::guest_trapped(f.message);
}

Err<engine::Failure> failure(std::string text) { return fail(engine::Failure{engine::StopKind::Other, std::move(text)}); }

// Steps 10 to 14 of a cast: instantiate, find the exports, allocate, copy the input, run.
engine::Result<> run_guest(const Sealed& sealed, CastState& s, engine::Store& store,
                          std::span<const std::uint8_t> input) {
  if (auto f = store.instantiate(sealed.prepared); !f) return f;
  if (!store.has_memory("memory")) return failure("guest exports no memory");
  auto alloc = store.func("alloc", kAllocSig);
  if (!alloc) return fail(std::move(alloc).error());
  auto run = store.func("run", kRunSig);
  if (!run) return fail(std::move(run).error());
  s.guest = GuestHandles{*alloc, *run};
  std::vector<std::uint64_t> out;
  if (auto f = store.call(*alloc, {input.size()}, &out); !f) return f;
  // The low 32 bits are read as signed, so 0xFFFFFFF0 becomes -16 and any address from 2 GiB up is
  // refused.
  const auto ptr = static_cast<std::int32_t>(static_cast<std::uint32_t>(out.at(0)));
  if (ptr < 0) return failure("guest allocator returned a negative pointer: " + std::to_string(ptr));
  if (auto f = store.write_memory(static_cast<std::uint32_t>(ptr), input.data(), input.size()); !f) return f;
  return store.call(*run, {static_cast<std::uint32_t>(ptr), input.size()}, nullptr);
}

}  // namespace

// A single allowed host, log byte or seed makes this false. Both carries and finish ask here, so
// the evidence checked before the run agrees with the evidence listed after it.
bool effect_free(const Caps& caps) {
  return caps.allowed_hosts.empty() && caps.agents.empty() && caps.max_llm_calls == 0 &&
         caps.actions.empty() && caps.max_log_bytes == 0 && !caps.seed;
}

namespace metering {

// With a budget of 1000, 300 removed and 500 left, 200 was used. Without a store nothing counts as
// left, so cast must read this before it clears s.store.
std::uint64_t fuel_used(const CastState& s) {
  const std::uint64_t left = s.store ? s.store->fuel() : 0;
  return arith::sat_sub(arith::sat_sub(s.fuel_budget, s.fuel_removed), left);
}

// Returns nothing on success and the error text on refusal, with spent unchanged. With 100 pixie
// granted, 60 spent and fuel so far priced at 30, a charge of 10 fits exactly and 11 is refused.
std::optional<std::string> charge(CastState& s, std::uint64_t amount) {
  const std::uint64_t needed =
      arith::sat_add(amount, arith::sat_add(s.spent, fuel_price(s, fuel_used(s))));
  if (needed > s.caps->pixie) {
    SkerrowError e = SkerrowError::out_of_pixie(needed, s.caps->pixie);
    std::string text = "skerrow: " + e.to_string();
    s.pending_error = std::move(e);
    return text;
  }
  // Fuel stays out of spent, because its price is added afresh from the total used wherever a sum
  // is needed.
  s.spent = arith::sat_add(s.spent, amount);
  return retune_fuel(s);
}

std::optional<std::string> retune_fuel(CastState& s) {
  if (!s.store) return "skerrow: retune fuel: no store";
  const std::uint64_t left = s.store->fuel();
  const std::uint64_t used = fuel_used(s);
  const std::uint64_t affordable = arith::affordable_fuel(s.caps->schedule->per_million_fuel,
                                                          arith::sat_sub(s.caps->pixie, s.spent));
  // Fuel removed earlier can come back, but only as far as the grant still pays for it. With 600
  // left, none removed, 400 used and 700 affordable, the level becomes 300 and 300 is noted as
  // removed, so fuel_used still gives 400.
  const std::uint64_t level =
      std::min(arith::sat_add(left, s.fuel_removed), arith::sat_sub(affordable, used));
  if (level == left) return std::nullopt;
  s.store->set_fuel(level);
  s.fuel_removed = arith::sat_sub(arith::sat_add(left, s.fuel_removed), level);
  return std::nullopt;
}

}  // namespace metering

SkResult<Skerrow> Skerrow::on(std::shared_ptr<Runtime> runtime, Caps caps, std::shared_ptr<Host> host) {
  if (auto v = caps.validate(); !v) return fail(std::move(v).error());
  if (caps.max_memory_bytes > runtime->config().max_memory_bytes)
    return fail(SkerrowError::grant_memory_too_large(caps.max_memory_bytes, runtime->config().max_memory_bytes));
  Skerrow sk;
  sk.runtime = std::move(runtime);
  sk.caps = std::make_shared<const Caps>(std::move(caps));
  sk.host = std::move(host);
  return sk;
}

std::pair<Receipt, SkResult<Bytes>> Skerrow::cast_audited(const Sealed& sealed,
                                                          std::span<const std::uint8_t> input) const {
  CastOutcome out = cast(CastMode::live(), sealed, input);
  return {std::move(out.receipt), std::move(out.result)};
}

Skerrow::CastOutcome Skerrow::cast(CastMode mode, const Sealed& sealed,
                                   std::span<const std::uint8_t> input) const {
  const Caps& grant = *caps;
  // Usable only until mode is moved into the state, because it hands mode.asks back to the caller.
  auto refuse = [&](SkerrowError e) {
    CastOutcome out{empty_receipt(sealed, grant), fail(std::move(e)), std::move(mode.asks)};
    finish(*this, out.receipt);
    return out;
  };
  for (Evidence level : grant.required_evidence)
    if (!carries(*this, level)) return refuse(SkerrowError::evidence_unavailable(level));
  if (input.size() > grant.max_payload_bytes) return refuse(SkerrowError::payload_too_large(grant.max_payload_bytes));
  if (!sealed.prepared || sealed.prepared->engine_id() != runtime->engine().id())
    return refuse(SkerrowError::foreign_artifact());

  Runtime& rt = *runtime;
  const Runtime::Activity active(rt);
  const PixieSchedule& prices = *grant.schedule;

  CastState s;
  s.mode = std::move(mode);
  s.caps = caps.get();
  s.host = host.get();
  s.memory_limit = grant.max_memory_bytes;
  s.spent = prices.per_cast;
  const std::uint64_t affordable =
      arith::affordable_fuel(prices.per_million_fuel, arith::sat_sub(grant.pixie, prices.per_cast));
  // If 5000 fuel is affordable and max_fuel is 8000, the budget is 5000 and pixie_bound is set.
  // When the two are equal it is not, and running dry is reported as fuel exhaustion unless a
  // charge took fuel away.
  s.fuel_budget = std::min(affordable, grant.max_fuel);
  s.pixie_bound = affordable < grant.max_fuel;
  // whole_millis rounds down, so without this minimum a grant under one millisecond would give a
  // deadline of zero.
  s.compute_ms = std::max<std::uint64_t>(grant.max_compute_time.whole_millis(), 1);
  s.started = std::chrono::steady_clock::now();

  SkResult<Bytes> result = Bytes{};
  std::uint64_t fuel_used = 0;
  Duration duration;
  engine::Tier tier = engine::Tier::None;
  {
    engine::Store store(rt.engine(), &s);
    s.store = &store;
    // The flag is needed because no stop kind names memory as the cause. A run that ends well
    // despite a refused growth is still a success.
    store.set_memory_limiter([&s](std::uint64_t, std::uint64_t desired) {
      if (desired > s.memory_limit) {
        s.memory_exceeded = true;
        return false;
      }
      return true;
    });
    store.set_fuel(s.fuel_budget);
    store.set_epoch_deadline(s.compute_ms);
    const engine::Result<> ran = run_guest(sealed, s, store, input);
    duration = Duration::from_chrono(std::chrono::steady_clock::now() - s.started);
    tier = store.tier();
    fuel_used = metering::fuel_used(s);
    if (!ran) result = fail(map_failure(*this, s, ran.error(), fuel_used));
    else result = std::move(s.output);

    rt.count_cast(!result && result.error().kind() == SkerrowError::Kind::AtCapacity, !result, fuel_used);
    s.guest.reset();
    // The state outlives the store, so the pointer is cleared before it would dangle.
    s.store = nullptr;
  }  // the store goes, and the instance's slot returns to the pool

  Receipt r;
  r.artifact = sealed.digest;
  r.pixie_granted = grant.pixie;
  // An out-of-pixie cast reports the whole grant as spent. Otherwise 200 spent and fuel priced at
  // 300 give 500.
  if (!result && result.error().kind() == SkerrowError::Kind::OutOfPixie)
    r.pixie_spent = grant.pixie;
  else
    r.pixie_spent = arith::sat_add(s.spent, fuel_price(s, fuel_used));
  r.pixie_occupancy = s.occupancy;
  r.fuel_used = fuel_used;
  r.duration = duration;
  r.effect_time = s.effect_time;
  r.egress = std::move(s.egress);
  r.delegations = std::move(s.delegations);
  for (LlmSlot& slot : s.llm) r.llm.push_back(std::move(slot.call));
  s.llm.clear();  // open streams end with the cast
  r.emits = s.emits;
  // On success the output was moved into result, so it is hashed there; after a failure s.output
  // still holds what had been gathered.
  r.output_hash = artifact_digest(result ? std::span<const std::uint8_t>(result.value())
                                         : std::span<const std::uint8_t>(s.output));
  r.pixie_emitted = s.pixie_emitted;
  r.logs = s.logs;
  r.log_bytes = s.log_bytes;
  r.pixie_logged = s.pixie_logged;
  r.invocations = std::move(s.invocations);
  r.developer_priced = std::move(s.developer_priced);
  r.schedule = prices;
  finish(*this, r);
  return CastOutcome{std::move(r), std::move(result), std::move(s.mode.asks), tier};
}

}  // namespace skerrow
