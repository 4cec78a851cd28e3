/*
 * Implements a small set of text actions with real results, so a person or test can see input
 * transformed without a model. listing() advertises the actions, and sample_result() computes
 * those that run on the server; answer_segment() in routes_runs.cpp streams what it returns. The
 * helpers are pure functions of the input text. They treat it as UTF-8 bytes, changing or
 * classifying ASCII only and counting characters by their first byte.
 */
#include "sample_actions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "routes_artifacts.h"
#include "sample_services.h"

namespace fake {

namespace {

using nlohmann::json;

json server_plan(const char* artifact) {
  return json::array({{{"artifact", artifact}, {"venue", "server"}, {"capabilities", json::object()},
                       {"config", json::object()}}});
}

// The upper-case module of the sandbox samples, run on the device. It changes ASCII letters only,
// which its name says, so that "Köln" coming back as "KöLN" does not look like a fault.
json device_plan() {
  // The step names its module by digest, the address that the artifact route answers. The digest
  // is computed anew for each listing, so it follows the sample file on disk.
  json limits = {{"fuel", 10'000'000}, {"memory_bytes", 16'777'216}, {"compute_ms", 2000}};
  return json::array({{{"artifact", sample_digest("upper")}, {"venue", "client"}, {"capabilities", limits}}});
}

// The ids of the four server plans must match the names tested in sample_result(); an id it does
// not know falls through to the scripted answers. upper_on_device is absent there because its plan
// has the client venue.
json listing() {
  return {{"actions", json::array({
                          {{"id", "title_case"}, {"name", "Title Case Every Word"}, {"icon", "Aa"},
                           {"plan", server_plan("srv:title_case")}, {"def_hash", "h-title"}},
                          {{"id", "upper_on_device"}, {"name", "UPPER CASE of A-Z (runs on this device)"}, {"icon", "⇪"},
                           {"plan", device_plan()}, {"def_hash", "h-upper"}},
                          {{"id", "reverse_words"}, {"name", "Reverse the word order"}, {"icon", "⇆"},
                           {"plan", server_plan("srv:reverse_words")}, {"def_hash", "h-reverse"}},
                          {{"id", "word_count"}, {"name", "Count words and characters"}, {"icon", "#"},
                           {"plan", server_plan("srv:word_count")}, {"def_hash", "h-count"},
                           {"primary_action", "copy"}},
                          {{"id", "notes_markdown"}, {"name", "Notes with a diagram (markdown)"}, {"icon", "✎"},
                           {"plan", server_plan("srv:notes_markdown")}, {"def_hash", "h-notes"}, {"render", "markdown"},
                           {"result_width", "wide"}, {"primary_action", "copy"}},
                      })}};
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Works in place, so spacing and line breaks survive: "hELLO  wORLD" becomes "Hello  World". A
// word that begins with a non-ASCII letter keeps that letter as it is, and the rest is lowered.
std::string title_case(std::string text) {
  bool start = true;
  for (char& c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      start = true;
    } else {
      // Only ASCII letters change; other bytes (UTF-8 included) pass through.
      if (u < 0x80) c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = false;
    }
  }
  return text;
}

std::string reverse_words(const std::string& text) {
  auto words = words_of(text);
  std::string out;
  // The separator depends on out being empty, so none leads or trails. "one  two three" becomes
  // "three two one", with runs of whitespace reduced to one space.
  for (auto it = words.rbegin(); it != words.rend(); ++it) out += (out.empty() ? "" : " ") + *it;
  return out;
}

std::string word_count(const std::string& text) {
  std::size_t characters = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "Köln" counts 4 characters
  // from 5 bytes. Spaces and line breaks count as characters.
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return std::to_string(words_of(text).size()) + " words, " + std::to_string(characters) + " characters";
}

// A word as a diagram label: letters, digits and non-ASCII characters only, so that nothing in the
// selection can end the label or add to the diagram's own syntax; at most 24 bytes, cut between
// characters.
std::string diagram_label(const std::string& word) {
  std::string label;
  for (unsigned char c : word) {
    if (c < 0x80 && !std::isalnum(c)) continue;
    // The length is tested only at a byte that starts a character; stopping at a continuation byte
    // would leave invalid UTF-8.
    if (label.size() >= 24 && (c & 0xC0) != 0x80) break;
    label += static_cast<char>(c);
  }
  // A word of punctuation alone, such as "--", leaves nothing, and the placeholder keeps its node
  // from having an empty label.
  return label.empty() ? "…" : label;
}

// A markdown result with a heading, a table, a list and a small diagram of the first words.
std::string notes_markdown(const std::string& text) {
  const auto words = words_of(text);
  // Lines are one more than the line breaks, so "a\nb" has 2 and "a\n" also has 2; empty text has
  // 0.
  std::size_t characters = 0, lines = text.empty() ? 0 : 1;
  for (unsigned char c : text) {
    characters += (c & 0xC0) != 0x80;
    lines += c == '\n';
  }
  std::string longest;
  for (const auto& word : words)
    if (word.size() > longest.size()) longest = word;
  std::string out = "## Notes on the selection\n\n";
  out += "The selection holds **" + std::to_string(words.size()) + " words** on " + std::to_string(lines) +
         (lines == 1 ? " line" : " lines") + ". This is a sample answer of the *local test backend*.\n\n";
  out += "| Measure | Count |\n|---|---:|\n";
  out += "| Words | " + std::to_string(words.size()) + " |\n";
  out += "| Characters | " + std::to_string(characters) + " |\n";
  out += "| Lines | " + std::to_string(lines) + " |\n\n";
  // Without any words there is no longest one, and the list keeps just its second item.
  if (!longest.empty()) out += "- Longest word: `" + diagram_label(longest) + "`\n";
  out += "- Rendered from markdown, with the diagram below drawn from its source\n\n";
  out += "### The first words, in order\n\n```mermaid\nflowchart LR\n  start([selection])";
  const std::size_t shown = std::min<std::size_t>(words.size(), 5);
  // Each step extends one chain, so the words "a b" give start, w0 and w1 in a row. Node ids come
  // from the index rather than the word, so a repeated word gets its own node. With no words, the
  // start node stands alone.
  for (std::size_t i = 0; i < shown; ++i) out += " --> w" + std::to_string(i) + "[\"" + diagram_label(words[i]) + "\"]";
  out += "\n```\n";
  return out;
}

}  // namespace

// An empty optional means that the action is not a sample, which lets the caller go on to its
// other cases; an empty string is a valid result.
std::optional<std::string> sample_result(const std::string& action, const std::string& input) {
  if (action == "title_case") return title_case(input);
  if (action == "reverse_words") return reverse_words(input);
  if (action == "word_count") return word_count(input);
  if (action == "notes_markdown") return notes_markdown(input);
  return std::nullopt;
}

// Answers the same GET /v1/actions path as routes_actions.cpp, with a different list. Nothing here
// queues this function in route_sets(), so a caller has to apply it to a Backend itself, before
// start().
void add_sample_routes(Backend& backend) {
  backend.server().Get("/v1/actions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(listing().dump(), "application/json");
  });
  std::vector<std::string> ids;
  for (const auto& action : listing()["actions"]) ids.push_back(action["id"]);
  add_sample_service_routes(backend, ids);
}

}  // namespace fake
