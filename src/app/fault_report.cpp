/*
 * Posts a keyboard watchdog finding to the feedback endpoint without making the caller wait.
 * report_hotkey_watchdog prepares the address, body and log name on the caller's thread and moves
 * them, with a copy of the logger, into a detached thread. There upload_fault_report sends the
 * JSON and logs one of three outcomes. Nothing is returned and nothing is retried here, so the log
 * is where a failed report shows.
 */
#include "app/fault_report.h"

#include "build_config.h"
#include "common/detached_thread.h"
#include "common/http_request.h"

namespace fault_report {

nlohmann::json automatic_body(const std::string& text) {
  nlohmann::json body = nlohmann::json::object();
  body["app_version"] = build::version;
  body["body"] = "[automatic] " + text;
  body["email"] = nullptr;
  body["kind"] = "diagnostics";
  body["name"] = nullptr;
  body["platform"] = build::os_word;
  return body;
}

void report_hotkey_watchdog(const std::string& origin, const Logger& log, bool recovered) {
  std::string url = origin + "/v1/feedback";
  auto body = automatic_body(recovered ? "hotkey listener recovered after a watchdog alarm"
                                       : "hotkey listener stopped receiving input (watchdog alarm, repair did not restore it)");
  std::string name = recovered ? "hotkey_recovered" : "hotkey_dead";
  // Logged before the thread starts, so this line comes ahead of the outcome line of the same
  // report.
  log.log_line("fault report: queued (" + name + ")");
  // The watchdog never waits for the backend.
  spawn_detached([url = std::move(url), name = std::move(name), body = std::move(body), log] {
    upload_fault_report(url, name, body, log);
  });
}

void upload_fault_report(const std::string& url, const std::string& name, const nlohmann::json& body, const Logger& log,
                         std::chrono::milliseconds limit) {
  http::Request request;
  request.url = url;
  request.headers = {"Content-Type: application/json"};
  request.body = body.dump();
  request.time_limit = limit;
  auto outcome = http::perform(request, [](long, std::string_view) { return true; });
  // The status is read only once the request counts as sent; 204 is then logged as sent and 404 as
  // "HTTP 404".
  if (!outcome.sent) {
    log.log_line("fault report: " + name + " failed: " + outcome.error);
  } else if (outcome.status < 200 || outcome.status > 299) {
    log.log_line("fault report: " + name + " HTTP " + std::to_string(outcome.status));
  } else {
    log.log_line("fault report: " + name + " sent");
  }
}

}  // namespace fault_report
