// Arbitrary bytes through sealing, and whatever seals through a cast under a small budget: no
// input may crash the process, hang, or keep an instance slot.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "skerrow/cast.h"
#include "skerrow/null_host.h"
#include "skerrow/runtime.h"

namespace {

using namespace skerrow;

struct Fixture {
  std::shared_ptr<Runtime> runtime;
  Skerrow skerrow;

  Fixture() {
    runtime = Runtime::with_config({.pool_slots = 2, .max_memory_bytes = 4 << 20}).value();
    Caps caps = Caps::defaults();
    caps.max_fuel = 200'000;
    caps.max_memory_bytes = 4 << 20;
    caps.max_compute_time = Duration::from_millis(200);
    caps.allowed_hosts = {"example.org"};
    caps.max_log_bytes = 1024;
    caps.seed = true;
    skerrow = Skerrow::on(runtime, caps, std::make_shared<NullHost>(Seed{1, 2})).value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  auto sealed = fx.runtime->seal(std::span<const std::uint8_t>(data, size));
  if (!sealed) return 0;
  const std::uint8_t input[] = {0, 3, 0, 1, 2, 3};
  auto [receipt, result] = fx.skerrow.cast_audited(sealed.value(), input);
  if (fx.runtime->engine().slots_in_use() != 0) std::abort();
  return 0;
}
