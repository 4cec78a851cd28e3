/*
 * Checks how a finished run is put into JSON for display: a receipt becomes a list of priced
 * lines, and a sandbox error becomes a failure payload. The receipt tests fill a Receipt by hand
 * and compare the serialized lines, whose charges are subtracted from the total to leave the
 * compute line. The error test sends each error through run_error_text and then fail_payload, so
 * the text passed between the two is checked by its outcome. No host or sandbox is run.
 */
#include "pipeline/receipt_lines.h"

#include <gtest/gtest.h>

#include "pipeline/run_failure.h"

using skerrow::Receipt;

namespace {
// Wraps the lines in one array so a whole list compares as a single string. nlohmann::json sorts
// object keys, hence the alphabetical order in the expected texts.
std::string dump(const std::vector<nlohmann::json>& lines) { return nlohmann::json(lines).dump(); }
}  // namespace

// The compute line appears even with no fuel used, and takes the full 40 because no other charge
// claims part of it.
TEST(ReceiptLines, AQuietCastIsOneComputeLine) {
  Receipt r;
  r.pixie_spent = 40;
  auto out = runtime::receipt_lines(r);
  EXPECT_EQ(out.pixie_spent, 40u);
  EXPECT_EQ(dump(out.lines), R"([{"detail":"0 fuel","kind":"compute","pixie":40}])");
}

// Compute is what remains after the itemized charges: 1 + 100 + 50 + 5 + 0 + 20 + 6 + 4 = 186, and
// 1000 - 186 = 814. A new kind of charge has to join that sum or compute will be overstated.
TEST(ReceiptLines, EveryEffectInTableOrderWithComputeAbsorbingTheRest) {
  Receipt r;
  r.pixie_spent = 1000;
  r.fuel_used = 12345;
  r.pixie_occupancy = 1;
  // The fields are positional, bytes out before bytes in, so the values differ to expose a swap.
  r.egress.push_back({"api.example", 10, 20, 100, true, true, 7});
  r.delegations.push_back({"claude", 3, 4, 50, false, skerrow::Intent{skerrow::Tier::Best, skerrow::Effort::High},
                           "claude-label", 9});
  r.delegations.push_back({"codex", 1, 2, 5, false, std::nullopt, std::nullopt, 1});
  r.llm.push_back({});
  // 30 is the ceiling and 20 the charge; only the charge counts towards the sum.
  r.invocations.push_back({"summarize", 30, 20, "", 8});
  r.developer_priced.push_back({"paid.example", 9, 6});
  r.emits = 3;
  r.logs = 2;
  r.log_bytes = 11;
  r.pixie_logged = 4;
  auto lines = runtime::receipt_lines(r).lines;
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].dump(), R"({"detail":"12345 fuel","kind":"compute","pixie":814})");
  EXPECT_EQ(lines[1].dump(), R"({"detail":"","kind":"occupancy","pixie":1})");
  EXPECT_EQ(lines[2].dump(),
            R"({"bytes_in":20,"bytes_out":10,"detail":"api.example","elapsed_us":7,"host_priced":true,"kind":"fetch","pinned":true,"pixie":100})");
  EXPECT_EQ(lines[3].dump(),
            R"({"detail":"claude-label","host_priced":false,"intent":{"effort":"high","tier":"best"},"kind":"delegate","pixie":50,"prompt_bytes":3,"reply_bytes":4})");
  // Without a label the agent's own name is the detail. A missing intent is written as null rather
  // than dropped, so readers can rely on the key.
  EXPECT_EQ(lines[4]["detail"], "codex");
  EXPECT_TRUE(lines[4].contains("intent") && lines[4]["intent"].is_null());
  EXPECT_EQ(lines[5].dump(), R"({"detail":"0 chunks","early_stopped":true,"kind":"llm","pixie":0})");
  EXPECT_EQ(lines[6].dump(), R"({"detail":"summarize","elapsed_us":8,"kind":"invoke","max":30,"pixie":20})");
  EXPECT_EQ(lines[7].dump(), R"({"detail":"paid.example","kind":"developer_priced","max":9,"pixie":6})");
  EXPECT_EQ(lines[8].dump(), R"({"detail":"3 chunks","kind":"output","pixie":0})");
  EXPECT_EQ(lines[9].dump(), R"({"bytes":11,"detail":"2 lines","kind":"log","pixie":4})");

  r.pixie_spent = 10;  // itemized charges above the total: compute is 0, never negative
  // Unclamped, this would be 10 - 186 = -176.
  EXPECT_EQ(runtime::receipt_lines(r).lines[0]["pixie"], 0);
}

// The prefix counts only with its colon, so a bare "offline" is a general error. An offline
// message is trimmed, but an agent name keeps its leading space. A missing secret splits at the
// first colon after the prefix: "h:n:2" gives host "h" and name "n:2", and with no second colon
// the name is empty.
TEST(RunErrorText, SandboxErrorsAndHostPrefixes) {
  using E = skerrow::SkerrowError;
  struct Case {
    E error;
    const char* payload;
  } cases[] = {
      {E::host_not_granted("x.example"), R"({"host":"x.example","kind":"host_denied"})"},
      {E::host_error("offline:  no route \n"), R"({"kind":"offline","message":"no route"})"},
      {E::host_error("offline:"), R"({"kind":"offline","message":""})"},
      {E::host_error("agent-missing:claude"), R"({"agent":"claude","kind":"agent_unavailable","supported":true})"},
      {E::host_error("agent-unsupported: gpt"), R"({"agent":" gpt","kind":"agent_unavailable","supported":false})"},
      {E::host_error("secret-missing:api.example"), R"({"host":"api.example","kind":"secret_missing","name":""})"},
      {E::host_error("secret-missing:h:n:2"), R"({"host":"h","kind":"secret_missing","name":"n:2"})"},
      {E::host_error("offline"), R"({"kind":"error","message":"host error: offline"})"},
      {E::out_of_pixie(7, 5), R"({"available":5,"kind":"out_of_pixie","message":"the run's budget ran out","needed":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::fail_payload(runtime::run_error_text(c.error)).dump(), c.payload);

  // An error without a payload of its own falls back to the general kind and keeps its full text.
  auto other = runtime::fail_payload(runtime::run_error_text(E::fuel_exhausted(9)));
  EXPECT_EQ(other["kind"], "error");
  EXPECT_EQ(other["message"], E::fuel_exhausted(9).to_string());
}
