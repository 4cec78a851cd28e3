// Costs of the credential paths: a cached token read (every backend request does one), opening
// the sealed files, and a secrets lookup (each re-reads and opens secrets.enc).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "credentials/sealed.h"
#include "credentials/secrets.h"
#include "credentials/token.h"

namespace {

// A throwaway HOME so the benchmarks never touch the user's files.
struct BenchHome {
  std::filesystem::path dir;
  BenchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~BenchHome() { std::filesystem::remove_all(dir); }
};

void BM_TokenLoadCached(benchmark::State& state) {
  BenchHome home;
  TokenCache cache;
  if (!token::save(cache, std::string(64, 't'))) state.SkipWithError("the token could not be sealed");
  for (auto _ : state) benchmark::DoNotOptimize(token::load(cache, {}));
}
BENCHMARK(BM_TokenLoadCached);

void BM_UnsealSession(benchmark::State& state) {
  auto machine = token::machine_id();
  std::string salt(32, 's');
  auto blob = token::seal(machine, salt, token::Nonce{}, std::string(64, 't'));
  for (auto _ : state) benchmark::DoNotOptimize(token::unseal(machine, salt, blob));
}
BENCHMARK(BM_UnsealSession);

void BM_SecretsForHost(benchmark::State& state) {
  BenchHome home;
  std::vector<StoredSecret> list;
  for (int i = 0; i < state.range(0); ++i) list.push_back({"host" + std::to_string(i) + ".com", "key", "value"});
  if (!secrets::save_all(list)) state.SkipWithError("the secrets could not be stored");
  for (auto _ : state) benchmark::DoNotOptimize(secrets::for_host("host0.com"));
}
BENCHMARK(BM_SecretsForHost)->Arg(1)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
