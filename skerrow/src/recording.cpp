/*
 * Renders effects and requests as debug text, and answers a cast's host operations from a
 * recording. Each operation takes the next record from the queue and compares it with what the
 * cast asks. A match hands over the recorded result; anything else fails with a divergence text
 * that, where a record exists, describes both sides through the renderers. Records are consumed
 * strictly in order, so a cast must repeat its operations in the recorded sequence.
 */
#include "skerrow/recording.h"

#include "skerrow/debug_text.h"

#include <cstdio>

namespace skerrow {

namespace {

// ---- debug renderings ----------------------------------------------------------------------

void render(std::string& out, const std::string& s) { append_quoted(out, s); }
void render(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void render(std::string& out, std::uint16_t v) { out += std::to_string(v); }
// Bytes print as numbers, not characters, so a vector holding 65 and 10 renders as [65, 10].
void render(std::string& out, std::uint8_t v) { out += std::to_string(v); }
void render(std::string& out, Tier t) {
  // Indexed by the numeric value of the enum, so the names must follow its order and a new
  // enumerator needs a name here before it is rendered.
  static constexpr const char* kNames[] = {"Fast", "Balanced", "Best"};
  out += kNames[static_cast<int>(t)];
}
void render(std::string& out, Effort e) {
  static constexpr const char* kNames[] = {"Low", "Medium", "High"};
  out += kNames[static_cast<int>(e)];
}
// Declared ahead because the bodies below render nested types through one another, such as a
// vector of pairs. A call in a template finds only overloads declared before it or reached through
// argument-dependent lookup, which does not search this unnamed namespace.
template <class T>
void render(std::string& out, const std::optional<T>& v);
template <class T>
void render(std::string& out, const std::vector<T>& v);
template <class A, class B>
void render(std::string& out, const std::pair<A, B>& p);
template <class T>
void render(std::string& out, const HostResult<T>& r);
void render(std::string& out, const Intent& v);
void render(std::string& out, const FetchRequest& v);
void render(std::string& out, const FetchResponse& v);
void render(std::string& out, const LlmRequest& v);
void render(std::string& out, const Delegation& v);
void render(std::string& out, const InvokeRequest& v);
void render(std::string& out, const InvokeResponse& v);
void render(std::string& out, const LlmChunk& v);
void render(std::string& out, const Seed& v);
void render(std::string& out, const LogRecord& v);

// `Name { a: 1, b: "x" }` from alternating field names and values.
template <class... Rest>
void fields(std::string& out, const char* name, const auto& value, const Rest&... rest) {
  // Takes one name and value off the front and recurses on the rest, so "a", 1, "b", 2 gives a: 1,
  // b: 2. The arguments must come in pairs.
  out += name;
  out += ": ";
  render(out, value);
  // Must be a compile-time test: with nothing left, the recursive call would have no name and
  // value to bind and would not compile.
  if constexpr (sizeof...(rest) > 0) {
    out += ", ";
    fields(out, rest...);
  }
}
template <class... Args>
void record(std::string& out, const char* type, const Args&... args) {
  out += type;
  out += " { ";
  fields(out, args...);
  out += " }";
}

template <class T>
void render(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  render(out, *v);
  out += ')';
}
template <class T>
void render(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    render(out, v[i]);
  }
  out += ']';
}
template <class A, class B>
void render(std::string& out, const std::pair<A, B>& p) {
  out += '(';
  render(out, p.first);
  out += ", ";
  render(out, p.second);
  out += ')';
}
template <class T>
void render(std::string& out, const HostResult<T>& r) {
  out += r.ok() ? "Ok(" : "Err(";
  if (r.ok()) {
    render(out, r.value());
  } else {
    render(out, r.error());
  }
  out += ')';
}
void render(std::string& out, const Intent& v) {
  record(out, "Intent", "tier", v.tier, "effort", v.effort);
}
void render(std::string& out, const FetchRequest& v) {
  record(out, "FetchRequest", "method", v.method, "url", v.url, "headers", v.headers, "body", v.body,
         "price_max", v.price_max);
}
void render(std::string& out, const FetchResponse& v) {
  record(out, "FetchResponse", "status", v.status, "headers", v.headers, "body", v.body, "pixie",
         v.pixie);
}
void render(std::string& out, const LlmRequest& v) {
  record(out, "LlmRequest", "prompt", v.prompt, "system", v.system, "max_output_bytes",
         v.max_output_bytes, "intent", v.intent);
}
void render(std::string& out, const Delegation& v) {
  record(out, "Delegation", "text", v.text, "pixie", v.pixie, "served_by", v.served_by);
}
void render(std::string& out, const InvokeRequest& v) {
  record(out, "InvokeRequest", "action", v.action, "input", v.input, "pixie_max", v.pixie_max);
}
void render(std::string& out, const InvokeResponse& v) {
  record(out, "InvokeResponse", "output", v.output, "pixie", v.pixie);
}
void render(std::string& out, const LlmChunk& v) {
  record(out, "LlmChunk", "text", v.text, "pixie", v.pixie);
}
void render(std::string& out, const Seed& v) {
  record(out, "Seed", "now_unix_ms", v.now_unix_ms, "seed", v.seed);
}
void render(std::string& out, const LogRecord& v) {
  record(out, "LogRecord", "at_fuel", v.at_fuel, "bytes", v.bytes);
}

// Visitor for the effect variant. std::visit requires it to accept each alternative, so a new kind
// of effect does not compile until it has an overload here.
struct EffectRenderer {
  std::string& out;
  void operator()(const RecordedEffect::Fetch& e) { record(out, "Fetch", "req", e.req, "resp", e.resp); }
  void operator()(const RecordedEffect::Delegate& e) {
    record(out, "Delegate", "agent", e.agent, "prompt", e.prompt, "intent", e.intent, "reply",
           e.reply);
  }
  void operator()(const RecordedEffect::Seed& e) { record(out, "Seed", "seed", e.seed); }
  void operator()(const RecordedEffect::Emit& e) { record(out, "Emit", "bytes", e.bytes); }
  void operator()(const RecordedEffect::Log& e) { record(out, "Log", "record", e.record); }
  void operator()(const RecordedEffect::Invoke& e) {
    record(out, "Invoke", "req", e.req, "resp", e.resp);
  }
  void operator()(const RecordedEffect::Llm& e) {
    record(out, "Llm", "req", e.req, "served_by", e.served_by, "chunks", e.chunks);
  }
};

template <class T>
std::string to_debug(const T& v) {
  std::string out;
  render(out, v);
  return out;
}

constexpr const char* kDivergence = "replay divergence: ";

}  // namespace

std::string debug_string(const RecordedEffect& e) {
  std::string out;
  std::visit(EffectRenderer{out}, e.effect);
  return out;
}
std::string debug_string(const FetchRequest& r) { return to_debug(r); }
std::string debug_string(const InvokeRequest& r) { return to_debug(r); }
std::string debug_string(const LlmRequest& r) { return to_debug(r); }
std::string debug_string(const std::optional<Intent>& i) { return to_debug(i); }

// ---- replay --------------------------------------------------------------------------------

ReplayStream::ReplayStream(std::vector<LlmChunk> chunks, std::optional<std::string> served_by)
    : chunks_(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end())),
      served_by_(std::move(served_by)) {}

HostResult<std::optional<LlmChunk>> ReplayStream::next_chunk() {
  // The end of the stream is a success holding no chunk, and it repeats on further calls.
  if (chunks_.empty()) return std::optional<LlmChunk>();
  LlmChunk c = std::move(chunks_.front());
  chunks_.pop_front();
  return std::optional<LlmChunk>(std::move(c));
}

// Removes the front record before its kind is looked at, so a diverging operation uses up its
// record too. The lock covers only the queue; the caller works on the record moved out of it.
std::optional<RecordedEffect> Replayer::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  RecordedEffect e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

namespace {

const std::string kTooMany = "replay divergence: cast performed more effects than recorded";

}  // namespace

namespace {

// Fetch, invoke and model calls diverge alike: another kind recorded, or the same kind with
// another request. `answer` turns the matching record into the operation's result.
template <class Kind, class Request, class Answer>
auto replay_request(std::optional<RecordedEffect> e, const char* op, const Request& asked,
                    Answer answer) -> decltype(answer(std::declval<Kind&>())) {
  if (!e) return fail(kTooMany);
  // Points into e, which this function owns by value, so answer may move the result out of it
  // without touching the queue.
  auto* rec = std::get_if<Kind>(&e->effect);
  if (rec == nullptr) {
    return fail(kDivergence + std::string("recorded ") + debug_string(*e) + ", cast asked " + op +
                " " + to_debug(asked));
  }
  // The same kind is not enough: the requests must compare equal, and on a mismatch the recorded
  // result is not handed out.
  if (!(rec->req == asked)) {
    return fail(kDivergence + std::string("recorded ") + op + " " + to_debug(rec->req) +
                ", cast asked " + to_debug(asked));
  }
  return answer(*rec);
}

}  // namespace

// The address list is ignored, as nothing is connected to. The recorded response is itself a
// result, so a recorded failure comes back as that same failure.
HostResult<FetchResponse> Replayer::fetch(FetchRequest req, const std::vector<IpAddr>&) {
  return replay_request<RecordedEffect::Fetch>(
      take(), "fetch", req, [](RecordedEffect::Fetch& r) { return std::move(r.resp); });
}

HostResult<InvokeResponse> Replayer::invoke(const InvokeRequest& req) {
  return replay_request<RecordedEffect::Invoke>(
      take(), "invoke", req, [](RecordedEffect::Invoke& r) { return std::move(r.resp); });
}

HostResult<Delegation> Replayer::delegate(const DelegateRequest& req) {
  // Does not go through replay_request, because the record keeps agent, prompt and intent as
  // separate fields and the mismatch text differs.
  auto e = take();
  if (!e) return fail(kTooMany);
  auto* rec = std::get_if<RecordedEffect::Delegate>(&e->effect);
  if (rec == nullptr) {
    return fail(kDivergence + std::string("recorded ") + debug_string(*e) +
                ", cast asked delegate to " + to_debug(req.agent));
  }
  if (rec->agent != req.agent || rec->prompt != req.prompt || rec->intent != req.intent) {
    // The prompt takes part in the comparison but stays out of the text.
    return fail(kDivergence + std::string("recorded delegate to ") + to_debug(rec->agent) +
                " (intent " + debug_string(rec->intent) + "), cast asked " + to_debug(req.agent) +
                " (intent " + debug_string(req.intent) + ")");
  }
  return std::move(rec->reply);
}

HostResult<std::unique_ptr<LlmStream>> Replayer::llm_open(LlmRequest req) {
  // Moves the recorded chunks into a stream of their own, so next_chunk reads them later without
  // touching the queue: a whole model call is one record. The lambda's spelled-out return type is
  // needed because replay_request returns that type and must be able to put a failure in it.
  return replay_request<RecordedEffect::Llm>(
      take(), "llm", req, [](RecordedEffect::Llm& r) -> HostResult<std::unique_ptr<LlmStream>> {
        return std::unique_ptr<LlmStream>(
            std::make_unique<ReplayStream>(std::move(r.chunks), std::move(r.served_by)));
      });
}

}  // namespace skerrow
