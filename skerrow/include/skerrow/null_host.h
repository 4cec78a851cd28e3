#pragma once
// A host that refuses every effect and drops all output, for casts that need nothing from the
// outside: benchmarks of the sandbox itself and fuzzing.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "skerrow/host.h"

namespace skerrow {

class NullHost final : public Host {
 public:
  explicit NullHost(Seed seed = {}) : seed_(seed) {}
  HostResult<FetchResponse> fetch(FetchRequest, const std::vector<IpAddr>&) override { return refused(); }
  HostResult<Delegation> delegate(const DelegateRequest&) override { return refused(); }
  HostResult<InvokeResponse> invoke(const InvokeRequest&) override { return refused(); }
  HostResult<std::unique_ptr<LlmStream>> llm_open(LlmRequest) override { return refused(); }
  void emit(std::span<const std::uint8_t>) override {}
  void log(const LogRecord&) override {}
  HostResult<Seed> seed() override { return seed_; }

 private:
  static Err<std::string> refused() { return fail(std::string("no")); }
  Seed seed_;
};

}  // namespace skerrow
