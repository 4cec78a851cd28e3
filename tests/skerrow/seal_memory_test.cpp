// Sealing memory: the costliest shapes of code inside the module limits seal in at most 512 MB,
// on the interpreter and with the compiled tier's in-process translation; beyond the limits they
// are refused, by name, before anything large is built. Peaks are the process's resident
// high-water mark, reset before each seal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "costly_modules.h"
#include "peak_memory.h"
#include "skerrow/engine/compiled.h"
#include "skerrow/runtime.h"

namespace {

using skerrow::testing::costly_shapes;
using skerrow::testing::module_of_bodies;
using skerrow::testing::peak_of;

constexpr std::uint64_t kSealBudget = 512ull << 20;

bool refused_for_size(const skerrow::SkResult<skerrow::Sealed>& sealed) {
  return !sealed && sealed.error().to_string().find("too much code to seal") != std::string::npos;
}

struct Accepted {
  std::size_t bytes = 0;
  std::uint64_t peak = 0;
  std::shared_ptr<const engine::Prepared> prepared;
};

// Seals the shape's module with the most functions that sealing accepts, starting from as many
// as the instruction limit allows and taking 15% off while it is refused for its size; the peak
// is that of the accepted seal (and, when asked, of its compiled tier's work that follows).
Accepted seal_largest(const skerrow::Runtime& runtime, const skerrow::testing::CostlyShape& shape,
                      bool wait_for_compiled = false) {
  for (std::uint32_t n = shape.functions; n > 0; n = n * 85 / 100) {
    const auto bytes = module_of_bodies(n, shape.body);
    std::optional<skerrow::SkResult<skerrow::Sealed>> sealed;
    const std::uint64_t peak = peak_of([&] {
      sealed.emplace(runtime.seal(bytes));
      if (*sealed && wait_for_compiled) engine::compiled::wait(*(*sealed)->prepared, std::chrono::minutes(10));
    });
    if (refused_for_size(*sealed)) continue;
    if (!*sealed) {
      ADD_FAILURE() << shape.name << ": " << sealed->error().to_string();
      return {};
    }
    return {bytes.size(), peak, (*sealed)->prepared};
  }
  ADD_FAILURE() << shape.name << ": even one function is refused";
  return {};
}

struct SealMemoryTest : ::testing::Test {
  std::shared_ptr<skerrow::Runtime> runtime = skerrow::Runtime::create().value();
};

TEST_F(SealMemoryTest, TheNestedLoopModuleIsRefusedByItsSizeBeforeItIsBuilt) {
  const auto bytes = module_of_bodies(300, skerrow::testing::nested_loops(1000));
  std::optional<skerrow::SkResult<skerrow::Sealed>> sealed;
  const std::uint64_t peak = peak_of([&] { sealed.emplace(runtime->seal(bytes)); });
  ASSERT_TRUE(refused_for_size(*sealed)) << (*sealed ? "sealed" : sealed->error().to_string());
  EXPECT_NE(sealed->error().to_string().find("(limit 384 MB)"), std::string::npos) << sealed->error().to_string();
  EXPECT_LT(peak, 64ull << 20) << "the refusal built " << (peak >> 20) << " MB first";
}

TEST_F(SealMemoryTest, TheCostliestShapesInsideTheLimitsSealWithinTheBudget) {
  for (const auto& shape : costly_shapes()) {
    const Accepted a = seal_largest(*runtime, shape);
    EXPECT_LE(a.peak, kSealBudget) << shape.name << " (" << a.bytes << " bytes) took " << (a.peak >> 20) << " MB";
  }
}

// The compiled tier translates the metered module while sealing, in the same process: the
// translation of the largest nested-loop module, added to its sealing, stays within the budget.
// A translator that answers --version but fails every translation stops the build right after.
TEST_F(SealMemoryTest, TranslationForTheCompiledTierStaysWithinTheBudget) {
  const auto dir = std::filesystem::temp_directory_path() / ("seal-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto translator = dir / "wasm2c";
  std::ofstream(translator) << "#!/bin/sh\n[ \"$1\" = --version ] && echo '1.0.32' && exit 0\nexit 1\n";
  ::chmod(translator.c_str(), 0755);
  engine::Config config;
  config.compiled.enabled = true;
  config.compiled.translator = translator.string();
  config.compiled.cache_dir = (dir / "code").string();
  const auto compiling = skerrow::Runtime::with_config(config).value();

  const Accepted a = seal_largest(*compiling, costly_shapes().front(), true);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(a.prepared);
  const auto status = engine::compiled::status(*a.prepared);
  EXPECT_NE(status.detail.find("wasm2c failed"), std::string::npos) << status.detail;
  EXPECT_LE(a.peak, kSealBudget) << "sealing and translating took " << (a.peak >> 20) << " MB";
}

}  // namespace
