// The sandbox's hot serialisers: envelope decode and encode at the guest boundary, and the
// receipt's compact JSON against nlohmann's dump() of the same document.
#include <benchmark/benchmark.h>

#include "skerrow/receipt.h"
#include "skerrow/wire.h"

namespace {

using namespace skerrow;

FetchRequest typical_fetch() {
  FetchRequest r;
  r.method = "POST";
  r.url = "https://api.example.com/v1/translate?target=de&key={{secret.key}}";
  r.headers = {{"content-type", "application/json"},
               {"authorization", "Bearer {{secret.token}}"},
               {"accept", "application/json"},
               {"user-agent", "skerrow-guest/1.0"}};
  r.body.assign(2048, 'x');
  r.price_max = 5000;
  return r;
}

FetchResponse typical_response() {
  FetchResponse r;
  r.status = 200;
  r.headers = {{"content-type", "application/json"}, {"content-length", "16384"}, {"date", "now"}};
  // The content-length header above repeats this size as text, so change the two together.
  r.body.assign(16384, 'y');
  return r;
}

// The request is encoded once, before the timed loop, so the figure covers decoding alone.
void BM_EnvelopeDecodeFetchRequest(benchmark::State& state) {
  const Bytes bytes = wire::encode(typical_fetch());
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode_fetch_request(bytes));
  // Throughput counts the whole encoded envelope, so it exceeds the 2048 body bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EnvelopeDecodeFetchRequest);

void BM_EnvelopeEncodeFetchResponse(benchmark::State& state) {
  const FetchResponse resp = typical_response();
  // The encoded length is known only after encoding. Every pass encodes the same response, so the
  // last size holds for all of them.
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes b = wire::encode(resp);
    size = b.size();
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EnvelopeEncodeFetchResponse);

// The receipt benchmarks all start from this one value, so their times compare like with like. The
// braced entries are positional: swapping two neighbouring numbers would still compile.
Receipt typical_receipt() {
  Receipt r;
  r.artifact = std::string(64, 'a');
  r.pixie_granted = 100'000'000;
  r.pixie_spent = 123'456;
  r.fuel_used = 12'345'678;
  r.duration = {0, 12'345'678};
  r.effect_time = {0, 2'000'000};
  for (int i = 0; i < 8; ++i) {
    r.egress.push_back({"api.example.com", 2200, 16500, 3000, false, true, 15000});
  }
  r.delegations.push_back({"claude", 500, 3000, 10000, true, Intent{Tier::Best, Effort::High},
                           "claude 2", 1'500'000});
  // The model name holds two quotes and a newline, three characters JSON must escape, so the
  // serialisers' escaping is exercised too.
  r.llm.push_back({800, 12, 4000, false, 400'000, false, std::nullopt, "model \"x\"\n", 900});
  r.emits = 3;
  r.output_hash = std::string(64, 'b');
  r.invocations.push_back({"summarise", 500, 200, std::string(64, 'c'), 8});
  r.developer_priced.push_back({"api.example.com", 5000, 2000});
  r.evidence = {Evidence::Deterministic};
  return r;
}

void BM_ReceiptCompactJson(benchmark::State& state) {
  const Receipt r = typical_receipt();
  for (auto _ : state) benchmark::DoNotOptimize(r.to_compact_json());
}
BENCHMARK(BM_ReceiptCompactJson);

// The yardstick: dump() of the equivalent document, already built.
void BM_ReceiptNlohmannDump(benchmark::State& state) {
  const nlohmann::ordered_json doc = typical_receipt().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_ReceiptNlohmannDump);

// Times the tree building that the dump benchmark does before its loop. Add the two results to
// estimate the full route from receipt to text, which the compact serialiser covers in one call.
void BM_ReceiptJsonValue(benchmark::State& state) {
  const Receipt r = typical_receipt();
  for (auto _ : state) benchmark::DoNotOptimize(r.to_json());
}
BENCHMARK(BM_ReceiptJsonValue);

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
