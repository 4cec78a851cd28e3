#pragma once
// A server segment: one POST to the backend's run-segment endpoint, whose reply streams back as
// server-sent events.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/run_failure.h"
#include "pipeline/run_state.h"
#include "shell/shell.h"

namespace runtime {

// What one segment's stream has said so far.
struct SegmentStream {
  std::string event_name;
  std::string segment_text;
  std::optional<nlohmann::ordered_json> segment_receipt;
  std::optional<Audio> segment_audio;
  std::optional<nlohmann::json> error_body;
  bool done_seen = false;
  bool error_seen = false;
};

// Applies one line of the stream (valid UTF-8); `on_text` gets every "t" text as it arrives.
// Returns false when reading stops ("done" or an error event's data).
bool read_stream_line(SegmentStream& stream, std::string_view line,
                      const std::function<void(const std::string&)>& on_text);

// The segment's outcome once reading has stopped: success, or the failure.
RunResult<> segment_outcome(const SegmentStream& stream, bool final_segment);

// The request body of a segment (a sorted map).
nlohmann::json segment_body(const RunRequest& request, const RunState& state);

// Runs one server segment: sends the status event, posts the request and reads the stream,
// streaming text to the popover when this is the final segment. On success `state` has moved
// on; a run superseded meanwhile gets the failure "superseded", which is never sent.
RunResult<> run_server_segment(shell::Shell& shell, const RunEnv& env, const RunRequest& request, RunState& state,
                               bool final_segment);

}  // namespace runtime
