// The action listing and price quotes that the popover page asks for.
#include <nlohmann/json.hpp>

#include "fake_backend.h"

namespace fake {

namespace {

// The entries carry different mixes of optional fields, so a reader of the list meets absent ones
// too: only fix names an author, only translate_en has a config_schema, only as_table has hooks,
// and only draft has a status.
nlohmann::json listing() {
  // A plan is a list even with one step. json::array is spelled out because nested braces alone
  // can be read as an object of key-value pairs.
  auto server_step = [](const char* artifact) {
    return nlohmann::json::array({{{"artifact", artifact}, {"venue", "server"}, {"capabilities", nlohmann::json::object()},
                                   {"config", nlohmann::json::object()}}});
  };
  return {{"actions",
           nlohmann::json::array({
               {{"id", "fix"}, {"name", "Fix grammar"}, {"icon", "✓"}, {"plan", server_step("srv:fix")}, {"def_hash", "h-fix"},
                {"author", "tolvane"}, {"pack_name", "Writing"}, {"needs_model", true}},
               {{"id", "gist"}, {"name", "Give me the gist"}, {"icon", "≡"}, {"plan", server_step("srv:gist")},
                {"def_hash", "h-gist"}, {"render", "markdown"}, {"primary_action", "copy"}, {"needs_model", true}},
               {{"id", "translate_en"}, {"name", "Translate"}, {"icon", "⇄"}, {"plan", server_step("srv:translate")},
                {"config_schema", nlohmann::json::array({{{"key", "lang"}, {"type", "fanout"}, {"label", "Language"},
                                                          {"default", nlohmann::json::array({"Spanish", "German"})}}})}},
               {{"id", "as_table"}, {"name", "Organize as table"}, {"icon", "▦"}, {"plan", server_step("srv:table")},
                {"auto_order", true},
                {"hooks", nlohmann::json::array({{{"when", nlohmann::json::array({{{"signal", "table"}, {"is", true}}})},
                                                  {"show", false}}})}},
               {{"id", "draft"}, {"name", "Unreleased"}, {"status", "pending"}, {"plan", server_step("srv:draft")}},
           })}};
}

void routes(Backend& backend) {
  backend.server().Get("/v1/actions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(listing().dump(), "application/json");
  });
  backend.server().Post("/v1/credits/quote", [](const httplib::Request&, httplib::Response& res) {
    // Two price shapes: fix has a spread of p50 2, p95 4 and ceiling 6, while gist has a flat
    // credits value of 0. The request is not read, so the answer is the same whichever actions are
    // asked about, and the other three listed actions get no quote.
    nlohmann::json quotes = {{"actions", nlohmann::json::array({{{"id", "fix"}, {"p50", 2}, {"p95", 4}, {"ceiling", 6}},
                                                                {{"id", "gist"}, {"credits", 0}}})},
                             {"balance", 120}};
    res.set_content(quotes.dump(), "application/json");
  });
}

// Constructed during static initialization, which only queues routes(); the handlers exist once a
// caller runs it on a Backend.
const RegisterRoutes registered(routes);

}  // namespace

}  // namespace fake
