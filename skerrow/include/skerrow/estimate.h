#pragma once
// How a cast answers its guest's effects: live through the host, or (outside this program's
// use) by only noting them, or from a recording.
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "skerrow/recording.h"
#include "skerrow/wire.h"

namespace skerrow {

// One effect a guest asked for outside live mode, with the fuel it had used by then.
struct EffectAsk {
  enum class Kind { Fetch, Delegation, ModelCall, Invocation };
  Kind kind = Kind::Fetch;
  std::variant<FetchRequest, DelegateRequest, LlmRequest, InvokeRequest> request;
  std::uint64_t fuel_used = 0;
};

struct CastMode {
  enum class Kind { Live, Estimate, Replay };
  Kind kind = Kind::Live;
  std::vector<EffectAsk> asks;         // Estimate and Replay
  std::shared_ptr<Replayer> replayer;  // Replay

  static CastMode live() { return {}; }
  static CastMode estimate() { return {Kind::Estimate, {}, nullptr}; }
  static CastMode replay(std::shared_ptr<Replayer> r) { return {Kind::Replay, {}, std::move(r)}; }
};

}  // namespace skerrow
