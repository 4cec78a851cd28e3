#pragma once
// The steps of an action's pipeline as the page sends them, where each one runs, how they are
// cut into segments, and the run generation through which a newer run or a cancel supersedes
// the one under way.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace runtime {

struct Step {
  std::optional<std::string> artifact;  // SHA-256 content address of the step's module, hex
  std::optional<std::string> venue;     // only exactly "client" asks for the device
  nlohmann::json capabilities;          // the grant the step asks for; null when absent
  nlohmann::json config;                // the step's own configuration; null when absent
};

// The steps read from the page's "steps" value, or the reader's message when it cannot be read.
Result<std::vector<Step>> read_steps(const nlohmann::json& value);

enum class Venue { Server, Client };

std::vector<Venue> step_venues(const std::vector<Step>& steps);

// A maximal stretch of consecutive steps with the same venue: [begin, end).
struct Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  Venue venue = Venue::Server;
};
std::vector<Segment> cut_segments(const std::vector<Venue>& venues);

// Starts a run: one atomic increment; the incremented value is the run's generation.
std::uint64_t begin_run(std::atomic<std::uint64_t>& run_generation);
// A run is current while the counter still holds its generation.
bool is_current(const std::atomic<std::uint64_t>& run_generation, std::uint64_t generation);

}  // namespace runtime
