/*
 * Turns a sandbox receipt into JSON lines for display or storage, one per charge or effect. The
 * itemized lines are built first, because the compute line that leads the result is whatever their
 * sum leaves of the total.
 */
#include "pipeline/receipt_lines.h"

#include <string>

#include "skerrow/arith.h"

namespace runtime {

namespace {

// Every line carries "pixie", which the summing loop reads back; callers add their own keys
// afterwards.
nlohmann::json line(const char* kind, std::string detail, std::uint64_t pixie) {
  return {{"kind", kind}, {"detail", std::move(detail)}, {"pixie", pixie}};
}

// Gives JSON null when there is no intent, so the key is still present on a delegate line.
nlohmann::json intent_json(const std::optional<skerrow::Intent>& intent) {
  if (!intent) return nullptr;
  return {{"tier", skerrow::tier_name(intent->tier)}, {"effort", skerrow::effort_name(intent->effort)}};
}

}  // namespace

ReceiptLines receipt_lines(const skerrow::Receipt& r) {
  std::vector<nlohmann::json> items;
  if (r.pixie_occupancy != 0) items.push_back(line("occupancy", "", r.pixie_occupancy));
  for (const auto& e : r.egress) {
    auto l = line("fetch", e.host, e.pixie);
    l["bytes_in"] = e.bytes_in;
    l["bytes_out"] = e.bytes_out;
    l["pinned"] = e.pinned;
    l["elapsed_us"] = e.elapsed_us;
    l["host_priced"] = e.host_priced;
    items.push_back(std::move(l));
  }
  for (const auto& d : r.delegations) {
    // Names who served the delegation when that is known, otherwise the agent that was asked for.
    auto l = line("delegate", d.served_by.value_or(d.agent), d.pixie);
    l["intent"] = intent_json(d.intent);
    l["prompt_bytes"] = d.prompt_bytes;
    l["reply_bytes"] = d.reply_bytes;
    l["host_priced"] = d.host_priced;
    items.push_back(std::move(l));
  }
  for (const auto& c : r.llm) {
    auto l = line("llm", std::to_string(c.chunks) + " chunks", c.pixie);
    l["early_stopped"] = c.early_stopped;
    items.push_back(std::move(l));
  }
  for (const auto& i : r.invocations) {
    auto l = line("invoke", i.action, i.pixie);
    l["max"] = i.pixie_max;
    l["elapsed_us"] = i.elapsed_us;
    items.push_back(std::move(l));
  }
  for (const auto& p : r.developer_priced) {
    auto l = line("developer_priced", p.host, p.actual);
    l["max"] = p.max;
    items.push_back(std::move(l));
  }
  if (r.pixie_emitted != 0 || r.emits != 0)
    items.push_back(line("output", std::to_string(r.emits) + " chunks", r.pixie_emitted));
  // Left out only when charge and count are both 0, so lines that cost nothing still show.
  if (r.pixie_logged != 0 || r.logs != 0) {
    auto l = line("log", std::to_string(r.logs) + " lines", r.pixie_logged);
    l["bytes"] = r.log_bytes;
    items.push_back(std::move(l));
  }

  // The compute line takes what no other line accounts for: the per-cast and fuel charges.
  std::uint64_t itemized = 0;
  for (const auto& l : items) {
    std::uint64_t p = l["pixie"].get<std::uint64_t>();
    // Saturates, so a sum too large for 64 bits cannot wrap to a small number and inflate the
    // compute line.
    itemized = skerrow::arith::sat_add(itemized, p);
  }
  ReceiptLines out;
  out.pixie_spent = r.pixie_spent;
  out.lines.reserve(items.size() + 1);
  // With 100 spent, a fetch of 30 and output of 5, compute gets 65. The subtraction stops at 0
  // instead of wrapping.
  out.lines.push_back(line("compute", std::to_string(r.fuel_used) + " fuel",
                           skerrow::arith::sat_sub(r.pixie_spent, itemized)));
  for (auto& l : items) out.lines.push_back(std::move(l));
  return out;
}

}  // namespace runtime
