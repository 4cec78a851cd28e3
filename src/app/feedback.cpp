/*
 * Sends a user's report to the feedback endpoint and waits for the outcome. cmd_send_feedback
 * gathers the form, the optional diagnostics and the session token; send_feedback posts them and
 * returns either success or a text. The command hands that text back unchanged as its own error,
 * so the wording chosen in send_feedback is what the caller gets.
 */
#include "app/feedback.h"

#include "app/command_bodies.h"
#include "app/diagnostics.h"
#include "build_config.h"
#include "common/http_request.h"
#include "credentials/token.h"

namespace {

// An absent value becomes a JSON null, so its key stays in the body; a text that is present but
// empty stays an empty string.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json feedback_body(const FeedbackForm& form) {
  nlohmann::json body = nlohmann::json::object();  // a sorted map: written in byte order
  body["app_version"] = build::version;
  body["body"] = form.body;
  body["diagnostics"] = optional_text(form.diagnostics);
  body["email"] = optional_text(form.email);
  body["kind"] = form.kind;
  body["name"] = optional_text(form.name);
  body["platform"] = build::os_word;
  return body;
}

Result<> send_feedback(const FeedbackTarget& target, const FeedbackForm& form, const Logger& log) {
  http::Request request;
  request.url = target.backend_url + "/v1/feedback";
  request.headers = {"Content-Type: application/json", "x-api-key: " + target.api_key};
  if (target.token) request.headers.push_back("Authorization: Bearer " + *target.token);
  request.body = feedback_body(form).dump();
  request.time_limit = target.time_limit;
  auto outcome = http::perform(request, [](long, std::string_view) { return true; });
  // Returns the transport error without a log line of its own; the HTTP failures below are logged
  // with their status.
  if (!outcome.sent) return fail(outcome.error);
  if (outcome.status >= 200 && outcome.status <= 299) {
    log.log_line("feedback sent (" + form.kind + ")");
    return {};
  }
  log.log_line("feedback failed: HTTP " + std::to_string(outcome.status));
  if (outcome.status == 429) return fail("Too many reports sent from this network just now. Please try again later.");
  return fail("HTTP " + std::to_string(outcome.status));
}

CommandResult cmd_send_feedback(AppCtx& ctx, const std::string& kind, const std::optional<std::string>& name,
                                const std::optional<std::string>& email, const std::string& body,
                                bool include_diagnostics) {
  FeedbackForm form{kind, name, email, body, std::nullopt};
  // Taken now, so the report carries the log up to the moment the user pressed send.
  if (include_diagnostics) form.diagnostics = diagnostics_text(ctx);
  // time_limit is left out here and so takes its default of 20000 ms.
  FeedbackTarget target{ctx.backend_url, ctx.api_key, token::load(*ctx.token_cache, ctx.os)};
  if (auto sent = send_feedback(target, form, ctx.logger); !sent) return fail(sent.error());
  return answer();
}
