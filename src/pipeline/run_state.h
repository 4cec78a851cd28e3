#pragma once
// What one pipeline run is given and what it owns while it runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_ctx.h"
#include "common/log.h"
#include "common/time_source.h"
#include "skerrow/receipt.h"
#include "pipeline/run_failure.h"
#include "pipeline/steps.h"

namespace runtime {

// The audio result of a server segment: media type and base64 data.
struct Audio {
  std::string mime;
  std::string b64;
};

// The run as the page asked for it.
struct RunRequest {
  std::string run_id;
  std::string action_id;
  std::string label;
  std::optional<std::string> def_hash;
  std::vector<Step> steps;
  std::string input;
  nlohmann::json config = nlohmann::json::object();
  std::uint64_t generation = 0;
};

// The state a run carries from step to step.
struct RunState {
  std::string current;  // bytes of the text flowing from step to step
  std::vector<nlohmann::json> lines;
  std::uint64_t total_pixie = 0;
  std::vector<skerrow::Receipt> receipts;  // of the client steps, in step order
  std::vector<nlohmann::ordered_json> server_receipts;  // as received, field order kept
  std::uint64_t segment_index = 0;
  bool client_ran = false;
  bool server_ran = false;
  std::optional<Audio> audio;
};

// One client step as the orchestrator hands it over; the runner returns the step's output bytes
// or its failure.
struct ClientStepCall {
  const Step& step;
  std::optional<std::string> run_id;  // only for the pipeline's last step: its output streams
  bool first = false;                 // the pipeline's step 0
  const std::string& input;
  const nlohmann::json& config;
  const std::string& current;
  RunState& state;
  const Logger& logger;
};
using ClientStepRunner = std::function<RunResult<std::string>(ClientStepCall&)>;

// Everything a run takes once at its start, so that it never reaches back into shared state
// except for the generation counter, the logger and the ledger.
struct RunEnv {
  std::string backend_url;
  std::string device_id;
  std::string api_key;
  bool prefer_local = false;
  SharedCounter run_generation;
  Logger logger;
  std::optional<std::string> token;
  std::vector<std::string> agents;
  std::filesystem::path ledger;
  // Runs one on-device step; required for any run that has client steps.
  ClientStepRunner run_client_step;
  // What the run's wall time is measured on; `started` is read from it.
  std::shared_ptr<const TimeSource> clock = steady_time();
  TimeSource::time_point started = clock->now();
  std::chrono::milliseconds segment_time_limit{180'000};
};

}  // namespace runtime
