#pragma once
// The sample actions of the local backend that ./scripts/start.sh runs beside the program: a few
// actions whose names say what they do and whose results show it, one of them run on the device
// in the sandbox ("upper_on_device", the upper-case sample module) and one whose result is markdown
// with a diagram ("notes_markdown").
#include <optional>
#include <string>

#include "fake_backend.h"

namespace fake {
// GET /v1/actions answers the sample listing, and the quote, account, feedback, wallet and share
// routes of sample_services.h answer, the quote pricing the sample actions free; register before
// the scripted routes, which list and quote the test actions under the same paths.
void add_sample_routes(Backend& backend);
// The result of a sample server action ("title_case", "reverse_words", "word_count",
// "notes_markdown") for the segment route; nothing for any other action id.
std::optional<std::string> sample_result(const std::string& action, const std::string& input);
}
