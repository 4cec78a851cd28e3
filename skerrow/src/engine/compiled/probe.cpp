#include "probe.h"

#include "cache.h"
#include "translate.h"

namespace engine::compiled {
namespace {

// Uses the runtime headers' includes and libm (through -z defs every symbol must be found), as
// the module's code does.
constexpr const char kProbeSource[] =
    "#include \"abi.h\"\n"
    "#include <math.h>\n"
    "__attribute__((visibility(\"default\"))) double sk_probe(double x) { return sqrt(x) + (double)strlen(\"x\"); }\n";

// A module with no sections: its magic and version.
constexpr const char kEmptyModule[] = {'\0', 'a', 's', 'm', '\1', '\0', '\0', '\0'};

}  // namespace

bool compiler_works(const std::string& compiler, const std::vector<std::string>& flags, const std::string& dir,
                    const ChildLimits& limits, const std::atomic<bool>& stop) {
  if (!write_build_file(dir + "/probe.c", kProbeSource, sizeof kProbeSource - 1)) return false;
  std::vector<std::string> cc = {compiler};
  cc.insert(cc.end(), flags.begin(), flags.end());
  cc.insert(cc.end(), {"probe.c", "-o", "probe.so", "-lm"});
  return run_child(cc, dir, limits, stop).ran();
}

bool translator_works(const std::string& translator, const std::string& dir, const ChildLimits& limits,
                      const std::atomic<bool>& stop) {
  if (!write_build_file(dir + "/probe.wasm", kEmptyModule, sizeof kEmptyModule)) return false;
  return run_child({translator, "probe.wasm", "-n", kModuleName, "-o", "probe-w2c.c"}, dir, limits, stop)
      .ran();
}

}  // namespace engine::compiled
