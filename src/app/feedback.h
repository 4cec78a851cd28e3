#pragma once
// Reports that a user sends from the feedback and diagnostics windows to the backend's
// "/v1/feedback", and what the page is told when one does not arrive.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/result.h"

struct FeedbackForm {
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::string body;
  std::optional<std::string> diagnostics;  // the diagnostics text, when the user included it
};

struct FeedbackTarget {
  std::string backend_url;
  std::string api_key;
  std::optional<std::string> token;  // sent as the bearer when present
  std::chrono::milliseconds time_limit{20000};
};

// Keys in byte order: app_version, body, diagnostics, email, kind, name, platform.
nlohmann::json feedback_body(const FeedbackForm& form);

// Sends one report on its own client; on failure, the text the page shows.
Result<> send_feedback(const FeedbackTarget& target, const FeedbackForm& form, const Logger& log);
