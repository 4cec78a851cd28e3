/*
 * Turns a JSON list of pipeline steps into Step values, picks a venue for each and groups
 * neighbours with equal venues. The result of read_steps feeds step_venues, whose vector feeds
 * cut_segments; indices stay aligned, so a segment's bounds also index the steps. Reading stops at
 * the first bad element and returns its message instead of a partial list. begin_run and
 * is_current stand apart from this path and share only the counter their caller passes in.
 */
#include "pipeline/steps.h"

namespace runtime {

namespace {

// How the reader names a JSON value in its messages.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// The number 5 given as a venue yields: invalid type: integer `5`, expected a string.
std::string invalid_type(const nlohmann::json& v, const char* expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// "artifact" and "venue": null is none, a string is taken as it is, anything else fails.
Result<> read_text(const nlohmann::json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Takes a map, where unknown keys are ignored, or a sequence in the order artifact, venue,
// capabilities, config, where missing trailing entries keep their defaults. On failure `step` may
// be half filled, so the caller must drop it.
Result<> read_step(const nlohmann::json& v, Step& step) {
  if (v.is_object()) {
    // The arguments were parsed into one value first, so a repeated key already holds its last value.
    for (const auto& [key, value] : v.items()) {
      if (key == "artifact") {
        if (auto read = read_text(value, step.artifact); !read) return read;
      } else if (key == "venue") {
        if (auto read = read_text(value, step.venue); !read) return read;
      } else if (key == "capabilities") {
        step.capabilities = value;
      } else if (key == "config") {
        step.config = value;
      }
    }
    return {};
  }
  if (v.is_array()) {
    if (v.size() > 4) return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    if (v.size() > 0)
      if (auto read = read_text(v[0], step.artifact); !read) return read;
    if (v.size() > 1)
      if (auto read = read_text(v[1], step.venue); !read) return read;
    if (v.size() > 2) step.capabilities = v[2];
    if (v.size() > 3) step.config = v[3];
    return {};
  }
  return fail(invalid_type(v, "struct Step"));
}

// A non-negative JSON integer other than 0 (so 2.0, -1, "1" and true do not count).
bool positive_integer(const nlohmann::json& v) {
  // The unsigned test has to come first: is_number_integer also holds for unsigned values, and one
  // above the int64_t maximum would not survive the signed read below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
  return false;
}

}  // namespace

Result<std::vector<Step>> read_steps(const nlohmann::json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<Step> steps;
  steps.reserve(value.size());
  for (const auto& element : value) {
    Step step;
    if (auto read = read_step(element, step); !read) return fail(std::move(read).error());
    steps.push_back(std::move(step));
  }
  return steps;
}

std::vector<Venue> step_venues(const std::vector<Step>& steps) {
  std::vector<Venue> venues;
  venues.reserve(steps.size());
  for (const auto& step : steps) {
    const auto& caps = step.capabilities;
    // Capabilities are stored unchecked, so their shape is tested here; [] on a const object needs
    // the key to exist. With venue "client", a max_llm_calls of 1 still gives Server, while 0 or
    // 1.0 leaves Client.
    bool wants_models = caps.is_object() && caps.contains("max_llm_calls") && positive_integer(caps["max_llm_calls"]);
    bool client = !wants_models && step.venue && *step.venue == "client";
    venues.push_back(client ? Venue::Client : Venue::Server);
  }
  return venues;
}

std::vector<Segment> cut_segments(const std::vector<Venue>& venues) {
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < venues.size(); ++i) {
    // A new segment starts empty at i and the next line extends it: Server, Server, Client becomes
    // [0, 2) and [2, 3).
    if (segments.empty() || segments.back().venue != venues[i]) segments.push_back({i, i, venues[i]});
    segments.back().end = i + 1;
  }
  return segments;
}

// fetch_add returns the old value, hence the + 1; loading the counter again could pick up a later
// run's generation.
std::uint64_t begin_run(std::atomic<std::uint64_t>& run_generation) { return run_generation.fetch_add(1) + 1; }

bool is_current(const std::atomic<std::uint64_t>& run_generation, std::uint64_t generation) {
  return run_generation.load(std::memory_order_acquire) == generation;
}

}  // namespace runtime
