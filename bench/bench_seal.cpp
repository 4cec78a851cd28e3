// Sealing memory and time: for each of the costliest shapes of code, the largest module sealing
// accepts (on the interpreter: metering, validation and the interpreter's module) and how the
// refusal of the same shape at the instruction limit goes; data segments over and at the bound;
// then a real module (SQLite, when the npm development dependency is installed). Memory is the
// resident peak the seal added to the process. Prints its figures; run build/bench/bench_seal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/whole_file.h"
#include "costly_modules.h"
#include "own_memory.h"
#include "peak_memory.h"
#include "skerrow/engine/compiled.h"
#include "skerrow/engine/meter.h"
#include "skerrow/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using skerrow::testing::peak_of;

struct Sealing {
  bool sealed = false;
  std::string error;
  double seconds = 0;
  std::uint64_t peak = 0;
};

Sealing seal(const skerrow::Runtime& runtime, const std::vector<std::uint8_t>& bytes) {
  Sealing s;
  const auto start = Clock::now();
  s.peak = peak_of([&] {
    auto sealed = runtime.seal(bytes);
    s.sealed = static_cast<bool>(sealed);
    if (!sealed) s.error = sealed.error().to_string();
  });
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return s;
}

void print(const std::string& what, std::size_t bytes, const Sealing& s) {
  std::printf("%-58s %8zu bytes: %s in %6.2f s, peak %4llu MB%s%s\n", what.c_str(), bytes,
              s.sealed ? "sealed " : "refused", s.seconds, static_cast<unsigned long long>(s.peak >> 20),
              s.sealed ? "" : ": ", s.error.c_str());
}

}  // namespace

int main() {
  engine::Config config;
  config.compiled.enabled = false;  // the compiled tier's build runs in child processes, measured elsewhere
  auto runtime = skerrow::Runtime::with_config(config).value();
  for (const auto& shape : skerrow::testing::costly_shapes()) {
    const auto at_limit = skerrow::testing::module_of_bodies(shape.functions, shape.body);
    print(shape.name + ", " + std::to_string(shape.functions) + " functions", at_limit.size(), seal(*runtime, at_limit));
    for (std::uint32_t n = shape.functions * 85 / 100; n > 0; n = n * 85 / 100) {
      const auto bytes = skerrow::testing::module_of_bodies(n, shape.body);
      const Sealing s = seal(*runtime, bytes);
      if (!s.sealed && s.error.find("too much code to seal") != std::string::npos) continue;
      print(shape.name + ", largest accepted: " + std::to_string(n) + " functions", bytes.size(), s);
      break;
    }
  }
  // One data segment, priced by what sealing holds of it: 64 MiB is refused from the module's
  // bytes, and the largest accepted seals.
  constexpr std::uint64_t kLargestData =
      engine::meter::ModuleLimits::kSealBytes / engine::meter::ModuleLimits::kSealBytesPerDataByte - (1 << 20);
  for (const bool passive : {true, false}) {
    const std::string kind = passive ? "passive" : "active";
    for (const std::uint64_t n : {std::uint64_t{64} << 20, kLargestData}) {
      const auto bytes = skerrow::testing::module_with_data(n, passive);
      print("one " + kind + " data segment of " + std::to_string(n >> 20) + " MB", bytes.size(), seal(*runtime, bytes));
    }
  }
  const char* other = std::getenv("SKERROW_BENCH_LARGE_MODULE");
  const std::string sqlite = other && *other ? std::string(other)
                                             : std::string(TOLVANE_SOURCE_DIR) +
                                                   "/node_modules/@sqlite.org/sqlite-wasm/sqlite-wasm/jswasm/sqlite3.wasm";
  const auto text = read_whole_file(sqlite);
  if (!text) {
    std::printf("%s is missing (scripts/deps.sh installs it)\n", sqlite.c_str());
    return 0;
  }
  // With a memory of its own; it imports host functions the sandbox does not offer, so sealing
  // refuses it at the link, after the metering pass whose cost this measures.
  const auto bytes = bench::own_memory(std::vector<std::uint8_t>(text->begin(), text->end()));
  print("SQLite (metered, then refused at the link)", bytes.size(), seal(*runtime, bytes));
  return 0;
}
