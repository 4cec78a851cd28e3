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
#include "skerrow/engine/meter.h"
#include "skerrow/runtime.h"

namespace {

using skerrow::testing::costly_shapes;
using skerrow::testing::module_of_bodies;
using skerrow::testing::peak_of;

constexpr std::uint64_t kSealBudget = 512ull << 20;

bool refused_for_size(const skerrow::SkResult<skerrow::Sealed>& sealed) {
  return !sealed && sealed.error().to_string().find("too much code to seal") != std::string::npos;
}
bool refused_for_data(const skerrow::SkResult<skerrow::Sealed>& sealed) {
  return !sealed && sealed.error().to_string().find("too much data to seal") != std::string::npos;
}

// The most data a module with one small function may carry and still seal.
constexpr std::uint64_t kLargestData =
    engine::meter::ModuleLimits::kSealBytes / engine::meter::ModuleLimits::kSealBytesPerDataByte - (1 << 20);

// A runtime with the compiled tier on, in a folder of its own, where one of the build's programs
// (`tool`: the translator or the compiler) answers --version as `version` and fails at
// everything else, so that the build stops right after the step before it.
struct CompilingRuntime {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("seal-memory-" + std::to_string(::getpid()));
  std::shared_ptr<skerrow::Runtime> runtime;

  CompilingRuntime(std::string engine::compiled::Settings::*tool, const std::string& version) {
    std::filesystem::create_directories(dir);
    const auto program = dir / "failing-tool";
    std::ofstream(program) << "#!/bin/sh\n[ \"$1\" = --version ] && echo '" << version << "' && exit 0\nexit 1\n";
    ::chmod(program.c_str(), 0755);
    engine::Config config;
    config.compiled.enabled = true;
    config.compiled.*tool = program.string();
    config.compiled.cache_dir = (dir / "code").string();
    runtime = skerrow::Runtime::with_config(config).value();
  }
  ~CompilingRuntime() { std::filesystem::remove_all(dir); }
};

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

// A data segment is priced as sealing holds it, several times over: 40 MB of data, passive or
// active, is refused by name from the module's own bytes, before any reader copies it.
TEST_F(SealMemoryTest, AModuleWithTooMuchDataIsRefusedBeforeItIsRead) {
  for (const bool passive : {true, false}) {
    const auto bytes = skerrow::testing::module_with_data(40 << 20, passive);
    std::optional<skerrow::SkResult<skerrow::Sealed>> sealed;
    const std::uint64_t peak = peak_of([&] { sealed.emplace(runtime->seal(bytes)); });
    ASSERT_TRUE(refused_for_data(*sealed)) << passive << ": " << (*sealed ? "sealed" : sealed->error().to_string());
    EXPECT_NE(sealed->error().to_string().find("(40 MB) would take about 1281 MB (limit 384 MB)"), std::string::npos)
        << sealed->error().to_string();
    // The seal's own copy of the module's bytes, and nothing more.
    EXPECT_LT(peak, bytes.size() + (16 << 20)) << "the refusal built " << (peak >> 20) << " MB first";
  }
  for (const bool passive : {true, false})
    EXPECT_TRUE(runtime->seal(skerrow::testing::module_with_data(kLargestData, passive))) << passive;
}

// Names and custom sections are priced too: an import or export name is copied by every reader
// and again as the compiled tier's C identifiers, so 60 MB of it is refused before any reader
// copies it; a custom section (the "name" section among them) is only held as part of the
// module, and seals in what that copy takes.
TEST_F(SealMemoryTest, NamesAndCustomSectionsArePricedBeforeTheyAreRead) {
  using skerrow::testing::NamePlace;
  constexpr std::uint64_t kBig = 60ull << 20;
  struct Case {
    NamePlace place;
    std::string refusal;  // empty: sealed
  };
  const std::vector<Case> cases{
      {NamePlace::Export, "names too long to seal: sealing its import and export names (60 MB) would take about 721 MB (limit 384 MB)"},
      {NamePlace::Import, "names too long to seal: sealing its import and export names (61 MB) would take about 721 MB (limit 384 MB)"},
      {NamePlace::CustomSection, ""},
      {NamePlace::FunctionName, ""},
  };
  for (const auto& c : cases) {
    const auto bytes = skerrow::testing::module_with_name(kBig, c.place);
    std::optional<skerrow::SkResult<skerrow::Sealed>> sealed;
    const std::uint64_t peak = peak_of([&] { sealed.emplace(runtime->seal(bytes)); });
    const int row = static_cast<int>(c.place);
    if (c.refusal.empty()) {
      EXPECT_TRUE(*sealed) << row << ": " << sealed->error().to_string();
      EXPECT_LT(peak, kBig * engine::meter::ModuleLimits::kSealBytesPerCustomByte + (16 << 20))
          << row << ": sealing took " << (peak >> 20) << " MB";
    } else {
      ASSERT_FALSE(*sealed) << row;
      EXPECT_NE(sealed->error().to_string().find(c.refusal), std::string::npos) << sealed->error().to_string();
      EXPECT_LT(peak, bytes.size() + (16 << 20)) << row << ": the refusal built " << (peak >> 20) << " MB first";
    }
  }
}

// A requirements section decodes into strings of 32 bytes or more for each byte: a large one is
// refused before it is decoded.
TEST_F(SealMemoryTest, ALargeRequirementsSectionIsRefusedBeforeItIsDecoded) {
  auto bytes = skerrow::testing::module_with_name(1, skerrow::testing::NamePlace::Export);
  const std::string name = "skerrow.requirements";
  std::vector<std::uint8_t> contents = {static_cast<std::uint8_t>(name.size())};
  contents.insert(contents.end(), name.begin(), name.end());
  const std::uint64_t hosts = 8 << 20;  // as many empty host names, a byte each
  skerrow::testing::put_leb(contents, hosts);
  contents.insert(contents.end(), hosts, 0);
  bytes.push_back(0);
  skerrow::testing::put_leb(bytes, contents.size());
  bytes.insert(bytes.end(), contents.begin(), contents.end());
  std::optional<skerrow::SkResult<skerrow::Sealed>> sealed;
  const std::uint64_t peak = peak_of([&] { sealed.emplace(runtime->seal(bytes)); });
  ASSERT_FALSE(*sealed);
  EXPECT_EQ(sealed->error().to_string(),
            "requirements contradict the artifact: requirements section is larger than 64 KiB");
  EXPECT_LT(peak, 16u << 20) << "the refusal built " << (peak >> 20) << " MB first";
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
  const CompilingRuntime compiling(&engine::compiled::Settings::translator, "1.0.32");
  const Accepted a = seal_largest(*compiling.runtime, costly_shapes().front(), true);
  ASSERT_TRUE(a.prepared);
  const auto status = engine::compiled::status(*a.prepared);
  EXPECT_NE(status.detail.find("wasm2c failed"), std::string::npos) << status.detail;
  EXPECT_LE(a.peak, kSealBudget) << "sealing and translating took " << (a.peak >> 20) << " MB";
}

// Data and export names cost the translation most: wasm2c writes data as C text of about six
// characters a byte and export names as C identifiers, which the build reads whole and splits.
// The largest data and the longest export name sealing accepts, sealed and translated by the
// real wasm2c (the C compiler then fails at once), stay within the budget and the estimate.
TEST_F(SealMemoryTest, TranslatingTheLargestDataAndTheLongestNameStaysWithinTheBudget) {
  using engine::meter::ModuleLimits;
  constexpr std::uint64_t kLongestName = ModuleLimits::kSealBytes / ModuleLimits::kSealBytesPerNameByte - (1 << 20);
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t most;
  };
  const Case cases[] = {
      {std::to_string(kLargestData >> 20) + " MB of data", skerrow::testing::module_with_data(kLargestData, true),
       kSealBudget},
      {"a " + std::to_string(kLongestName >> 20) + " MB export name",
       skerrow::testing::module_with_name(kLongestName, skerrow::testing::NamePlace::Export), ModuleLimits::kSealBytes},
  };
  const CompilingRuntime compiling(&engine::compiled::Settings::compiler, "cc (Debian 12.2.0-14) 12.2.0");
  for (const Case& c : cases) {
    std::optional<skerrow::SkResult<skerrow::Sealed>> sealed;
    const std::uint64_t peak = peak_of([&] {
      sealed.emplace(compiling.runtime->seal(c.bytes));
      if (*sealed) engine::compiled::wait(*(*sealed)->prepared, std::chrono::minutes(10));
    });
    ASSERT_TRUE(*sealed) << c.what << ": " << sealed->error().to_string();
    const auto status = engine::compiled::status(*(*sealed)->prepared);
    EXPECT_NE(status.detail.find("the C compiler failed"), std::string::npos) << c.what << ": " << status.detail;
    EXPECT_LE(peak, c.most) << "sealing and translating " << c.what << " took " << (peak >> 20) << " MB";
  }
}

}  // namespace
