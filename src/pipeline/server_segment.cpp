/*
 * Runs one server segment as a single POST and turns its streamed reply into the next run state.
 * Bytes pass through the line splitter to read_stream_line, which collects text, receipt, audio
 * and error data in a SegmentStream; segment_outcome then decides whether the segment counts as
 * complete. RunState is changed only after that decision, so a failed segment leaves the run's
 * text, receipts and segment index as they were.
 */
#include "pipeline/server_segment.h"

#include "common/http_request.h"
#include "pipeline/run_events.h"
#include "pipeline/sse.h"
#include "common/utf8.h"

namespace runtime {

namespace {

std::optional<Audio> audio_item(const nlohmann::ordered_json& audio) {
  if (!audio.is_object()) return std::nullopt;
  auto b64 = audio.find("b64");
  if (b64 == audio.end() || !b64->is_string()) return std::nullopt;
  auto mime = audio.find("mime");
  std::string media = mime != audio.end() && mime->is_string() ? mime->get<std::string>() : "audio/mpeg";
  return Audio{std::move(media), b64->get<std::string>()};
}

}  // namespace

// event_name stays in force until the next event line: blank lines do not end an event, and data
// lines are read under the last name seen.
bool read_stream_line(SegmentStream& stream, std::string_view line,
                      const std::function<void(const std::string&)>& on_text) {
  sse::Field field = sse::classify(line);
  if (field.kind == sse::FieldKind::Event) {
    stream.event_name = std::string(field.value);
    if (stream.event_name == "done") {
      stream.done_seen = true;
      return false;
    }
    // Noted before the data arrives: if the error's data is missing or not JSON, reading goes on,
    // and a later "done" still cannot make the segment succeed.
    if (stream.event_name == "error") stream.error_seen = true;
    return true;
  }
  if (field.kind != sse::FieldKind::Data || field.value.empty()) return true;
  // Parsed in its own key order: a receipt is stored exactly as the backend wrote it.
  auto value = nlohmann::ordered_json::parse(field.value, nullptr, false);
  if (value.is_discarded()) return true;
  if (stream.event_name == "receipt") {
    stream.segment_receipt = std::move(value);
    return true;
  }
  if (stream.event_name == "error") {
    stream.error_body = nlohmann::json(value);
    return false;
  }
  // Data under any other event name lands here. When an object has both a "t" string and "audio",
  // only the text is taken.
  if (!value.is_object()) return true;
  auto t = value.find("t");
  if (t != value.end() && t->is_string()) {
    const auto& text = t->get_ref<const std::string&>();
    stream.segment_text += text;
    on_text(text);
    return true;
  }
  auto audio = value.find("audio");
  if (audio != value.end())
    if (auto item = audio_item(*audio)) stream.segment_audio = std::move(item);
  return true;
}

RunResult<> segment_outcome(const SegmentStream& stream, bool final_segment) {
  if (stream.error_body) {
    const auto& body = *stream.error_body;
    if (final_segment && !stream.segment_text.empty()) {
      // Text already reached the page: keep it and say the answer is cut short.
      std::optional<std::string> code;
      if (body.is_object() && body.contains("code") && body["code"].is_string()) code = body["code"].get<std::string>();
      return fail(RunFailure::Incomplete{code});
    }
    return fail(server_failure(body, false, 0));
  }
  if (stream.done_seen && !stream.error_seen) return {};
  return fail(RunFailure::Incomplete{});
}

nlohmann::json segment_body(const RunRequest& request, const RunState& state) {
  nlohmann::json body = nlohmann::json::object();
  body["action_id"] = request.action_id;
  if (request.config.is_object() && !request.config.empty()) body["config"] = request.config;
  body["def_hash"] = request.def_hash.value_or("");
  // The input is the text as the previous segments left it, not the page's original input. Invalid
  // bytes are replaced because dump() throws on them.
  body["input"] = utf8_lossy(state.current);
  body["segment"] = state.segment_index;
  return body;
}

RunResult<> run_server_segment(shell::Shell& shell, const RunEnv& env, const RunRequest& request, RunState& state,
                               bool final_segment) {
  emit_run_event(shell, request.run_id, {{"ev", "status"}, {"kind", "segment"}, {"venue", "server"}});

  http::Request post;
  post.url = env.backend_url + "/v1/runs/segment";
  post.time_limit = env.segment_time_limit;
  post.headers.push_back("x-api-key: " + env.api_key);
  post.headers.push_back("x-device-id: " + env.device_id);
  post.headers.push_back(std::string("x-tolvane-local: ") + (env.prefer_local ? "1" : "0"));
  post.headers.push_back("Content-Type: application/json");
  if (!env.agents.empty()) {
    std::string joined;
    for (const auto& agent : env.agents) joined += (joined.empty() ? "" : ",") + agent;
    post.headers.push_back("x-tolvane-agents: " + joined);
  }
  if (env.token && !env.token->empty()) post.headers.push_back("Authorization: Bearer " + *env.token);
  post.body = segment_body(request, state).dump();

  SegmentStream stream;
  sse::LineSplitter splitter;
  std::string error_reply;
  std::optional<std::string> read_error;
  bool superseded = false;
  auto on_text = [&](const std::string& text) {
    if (final_segment) emit_token(shell, request.run_id, text);
  };
  auto on_line = [&](std::string_view line) {
    if (!utf8_valid(line)) {
      read_error = "stream did not contain valid UTF-8";
      return false;
    }
    // A run superseded during a silent stretch is noticed only when the next line completes.
    if (!is_current(*env.run_generation, request.generation)) {
      superseded = true;
      return false;
    }
    return read_stream_line(stream, line, on_text);
  };
  auto success = [](long status) { return status >= 200 && status <= 299; };

  // An error reply is gathered whole, since it is parsed as one JSON value; only a 2xx body goes
  // to the splitter.
  http::Outcome outcome = http::perform(post, [&](long status, std::string_view piece) {
    if (!success(status)) {
      error_reply.append(piece);
      return true;
    }
    return splitter.feed(piece, on_line);
  });

  if (!outcome.sent) return fail(RunFailure::Offline{outcome.error});
  if (!success(outcome.status)) {
    nlohmann::json body = nlohmann::json::parse(error_reply, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    // Gives server_failure a code to choose by: a 402 reply {"needed":5,"available":2} becomes
    // OutOfPixie with 5 and 2 instead of a generic failure.
    if (outcome.status == 402 && body.is_object() && !body.contains("code")) body["code"] = "out_of_pixie";
    return fail(server_failure(body, true, static_cast<std::uint16_t>(outcome.status)));
  }
  // A last "event: done" without a newline is still pending here and must be read, or the segment
  // would count as Incomplete.
  if (!outcome.stopped)
    if (auto last = splitter.finish()) on_line(*last);
  // Both cases stop reading before "done", so they are handled ahead of segment_outcome, which
  // would report them as Incomplete.
  if (read_error) return fail(RunFailure::Offline{*read_error});
  if (superseded) return fail(RunFailure::Other{"superseded"});

  if (auto ended = segment_outcome(stream, final_segment); !ended) return ended;
  if (stream.segment_receipt) state.server_receipts.push_back(std::move(*stream.segment_receipt));
  // An audio result leaves state.current as it was, so a later step gets the text from before this
  // segment, and text streamed along with the audio is not kept.
  if (stream.segment_audio)
    state.audio = std::move(stream.segment_audio);
  else
    state.current = std::move(stream.segment_text);
  state.segment_index += 1;
  state.server_ran = true;
  return {};
}

}  // namespace runtime
