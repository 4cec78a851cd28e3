/*
 * Turns the ways a run can stop into one RunFailure, and that into the JSON the popover page
 * receives. Backend error bodies come in through server_failure and errors of on-device steps
 * through run_error_text; both pick one alternative of the variant. fail_payload then writes that
 * alternative's fields and takes its kind text from fail_kind. Nothing here keeps state between
 * calls.
 */
#include "pipeline/run_failure.h"

#include "common/utf8.h"

namespace runtime {

namespace {

// Merges several lambdas into one visitor for std::visit. fail_payload passes no catch-all, so a
// new alternative in RunFailure::Kind does not compile until it is handled there.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// An absent amount becomes JSON null, so the page finds the key either way.
nlohmann::json optional_number(const std::optional<std::uint64_t>& n) {
  return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

// Accepts both integer forms of the JSON library: 7 passes whether it is stored unsigned or
// signed, while -7, 7.5 and the string "7" give nullopt.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string string_field(const nlohmann::json& body, const char* key) {
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool has_string(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_string();
}

}  // namespace

// The table is read by variant index, so its order must match the alternatives in
// RunFailure::Kind: Unauthorized has index 4 and gives "unauthorized". The compiler does not check
// this; a new alternative needs its text at the same position.
const char* fail_kind(const RunFailure& failure) {
  static const char* const kTexts[] = {"out_of_pixie", "host_denied",       "secret_missing", "vendor_suspended",
                                      "unauthorized", "action_gone",       "agent_unavailable", "incomplete",
                                      "offline",      "error"};
  return kTexts[failure.kind.index()];
}

nlohmann::json fail_payload(const RunFailure& failure) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = fail_kind(failure);
  std::visit(overloaded{
                 [&](const RunFailure::OutOfPixie& f) {
                   out["needed"] = optional_number(f.needed);
                   out["available"] = optional_number(f.available);
                   out["message"] = f.message;
                 },
                 [&](const RunFailure::HostDenied& f) { out["host"] = f.host; },
                 [&](const RunFailure::SecretMissing& f) {
                   out["host"] = f.host;
                   out["name"] = f.name;
                 },
                 [&](const RunFailure::VendorSuspended& f) { out["message"] = f.message; },
                 [&](const RunFailure::Unauthorized&) {},
                 [&](const RunFailure::ActionGone&) {},
                 [&](const RunFailure::AgentUnavailable& f) {
                   out["agent"] = f.agent;
                   out["supported"] = f.supported;
                 },
                 [&](const RunFailure::Incomplete& f) {
                   out["code"] = f.code ? nlohmann::json(*f.code) : nlohmann::json(nullptr);
                 },
                 [&](const RunFailure::Offline& f) { out["message"] = f.message; },
                 [&](const RunFailure::Other& f) { out["message"] = f.message; },
             },
             failure.kind);
  return out;
}

RunFailure server_failure(const nlohmann::json& body, bool reply, std::uint16_t status) {
  if (reply && status == 400 && string_field(body, "message").rfind("unknown action", 0) == 0 &&
      has_string(body, "message"))
    return RunFailure::ActionGone{};
  // Decided before the body's code is looked at, so a 401 reply is Unauthorized whatever its body
  // says.
  if (reply && status == 401) return RunFailure::Unauthorized{};

  std::string message = has_string(body, "message") ? string_field(body, "message") : "request failed";
  if (has_string(body, "code")) {
    std::string code = string_field(body, "code");
    if (code == "host_denied") return RunFailure::HostDenied{string_field(body, "host")};
    if (code == "out_of_pixie")
      return RunFailure::OutOfPixie{non_negative_integer(body.value("needed", nlohmann::json())),
                                    non_negative_integer(body.value("available", nlohmann::json())), message};
    if (code == "secret_missing") return RunFailure::SecretMissing{string_field(body, "host"), string_field(body, "name")};
    if (code == "vendor_suspended") return RunFailure::VendorSuspended{message};
  }
  // Codes without a case above end here as well. A 500 reply with no message reads "request failed
  // (500)", while a stream error has no status to add.
  if (reply) return RunFailure::Other{message + " (" + std::to_string(status) + ")"};
  return RunFailure::Other{message};
}

RunFailure run_error_text(const skerrow::SkerrowError& error) {
  using Kind = skerrow::SkerrowError::Kind;
  switch (error.kind()) {
    case Kind::HostNotGranted:
      return RunFailure::HostDenied{std::string(error.text())};
    case Kind::HostError: {
      std::string_view text = error.text();
      auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (text.substr(0, prefix.size()) == prefix) return text.substr(prefix.size());
        return std::nullopt;
      };
      if (auto rest = rest_after("offline:")) return RunFailure::Offline{std::string(trim_unicode(*rest))};
      if (auto rest = rest_after("agent-unsupported:")) return RunFailure::AgentUnavailable{std::string(*rest), false};
      if (auto rest = rest_after("agent-missing:")) return RunFailure::AgentUnavailable{std::string(*rest), true};
      // Split at the first colon of the rest only: "secret-missing:h:a:b" gives host "h" and name
      // "a:b". With no colon there, the whole rest is the host and the name stays empty.
      if (auto rest = rest_after("secret-missing:")) {
        auto colon = rest->find(':');
        if (colon == std::string_view::npos) return RunFailure::SecretMissing{std::string(*rest), ""};
        return RunFailure::SecretMissing{std::string(rest->substr(0, colon)), std::string(rest->substr(colon + 1))};
      }
      return RunFailure::Other{error.to_string()};
    }
    // The granted amount is what the page sees as "available".
    case Kind::OutOfPixie:
      return RunFailure::OutOfPixie{error.needed(), error.granted(), "the run's budget ran out"};
    default:
      return RunFailure::Other{error.to_string()};
  }
}

}  // namespace runtime
