/*
 * Checks both ends of a run's failure. Table rows of JSON text go through server_failure, which
 * picks a failure kind from the body, the reply flag and the HTTP status, and the result goes
 * through fail_payload to the JSON the page receives. A second table builds failures directly and
 * checks their payloads. Both compare whole strings, so a renamed, missing or extra key fails a
 * row.
 */
#include "pipeline/run_failure.h"

#include <gtest/gtest.h>

using nlohmann::json;
using runtime::RunFailure;

namespace {
// The fail payload as the page sees it, "ev" and "runId" included, in wire order.
std::string wire(const RunFailure& f) {
  // The order of these insertions does not matter, because nlohmann::json keeps object keys sorted
  // and "ev" and "runId" land among the payload's own keys.
  json p = runtime::fail_payload(f);
  p["ev"] = "fail";
  p["runId"] = "r";
  return p.dump();
}
}  // namespace

// With reply true a general error gets its status appended, so "Unknown action" with 400 becomes
// "Unknown action (400)"; with reply false "model overloaded" stays bare. Status 401 wins over any
// code in its row's body. Unusable field values are replaced rather than passed on: available -1
// becomes null and a numeric name becomes an empty string.
TEST(ServerFailure, MapsRepliesAndStreamErrors) {
  struct Case {
    const char* body;  // JSON text, or not JSON at all
    bool reply;
    std::uint16_t status;
    const char* payload;
  } cases[] = {
      {R"x({"message":"unknown action: x"})x", true, 400, R"x({"ev":"fail","kind":"action_gone","runId":"r"})x"},
      {R"x({"message":"Unknown action"})x", true, 400,
       R"x({"ev":"fail","kind":"error","message":"Unknown action (400)","runId":"r"})x"},
      {R"x({"code":"out_of_pixie","message":"x"})x", true, 401, R"x({"ev":"fail","kind":"unauthorized","runId":"r"})x"},
      {R"x({"code":"out_of_pixie","needed":5,"available":-1})x", false, 0,
       R"x({"available":null,"ev":"fail","kind":"out_of_pixie","message":"request failed","needed":5,"runId":"r"})x"},
      {R"x({"code":"host_denied","host":"evil.example"})x", true, 403,
       R"x({"ev":"fail","host":"evil.example","kind":"host_denied","runId":"r"})x"},
      {R"x({"code":"secret_missing","host":"api.example","name":7})x", false, 0,
       R"x({"ev":"fail","host":"api.example","kind":"secret_missing","name":"","runId":"r"})x"},
      {R"x({"code":"vendor_suspended","message":"paused"})x", true, 503,
       R"x({"ev":"fail","kind":"vendor_suspended","message":"paused","runId":"r"})x"},
      {R"x({"message":"model overloaded"})x", false, 0,
       R"x({"ev":"fail","kind":"error","message":"model overloaded","runId":"r"})x"},
      {"", true, 500, R"x({"ev":"fail","kind":"error","message":"request failed (500)","runId":"r"})x"},
      {R"x(["message"])x", true, 502, R"x({"ev":"fail","kind":"error","message":"request failed (502)","runId":"r"})x"},
  };
  for (const auto& c : cases) {
    json body = json::parse(c.body, nullptr, false);
    // With exceptions off, text that is not JSON parses to a discarded value, which is turned into
    // null here so that server_failure receives an ordinary JSON value.
    if (body.is_discarded()) body = nullptr;
    EXPECT_EQ(wire(runtime::server_failure(body, c.reply, c.status)), c.payload) << c.body;
  }
}

// Unset optional fields stay in the payload as null instead of being dropped, as "needed",
// "available" and "code" show.
TEST(FailPayload, EveryKindWithItsFieldsInByteOrder) {
  struct Case {
    RunFailure failure;
    const char* payload;
  } cases[] = {
      {RunFailure::OutOfPixie{}, R"x({"available":null,"ev":"fail","kind":"out_of_pixie","message":"","needed":null,"runId":"r"})x"},
      {RunFailure::AgentUnavailable{"codex", true},
       R"x({"agent":"codex","ev":"fail","kind":"agent_unavailable","runId":"r","supported":true})x"},
      {RunFailure::Incomplete{}, R"x({"code":null,"ev":"fail","kind":"incomplete","runId":"r"})x"},
      {RunFailure::Incomplete{"out_of_pixie"}, R"x({"code":"out_of_pixie","ev":"fail","kind":"incomplete","runId":"r"})x"},
      {RunFailure::Offline{"no route"}, R"x({"ev":"fail","kind":"offline","message":"no route","runId":"r"})x"},
      {RunFailure::ActionGone{}, R"x({"ev":"fail","kind":"action_gone","runId":"r"})x"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.failure), c.payload);
}
