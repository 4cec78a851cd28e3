#pragma once
// Automatic reports of the keyboard watchdog's findings, sent to "/v1/feedback" in the
// background. They carry no API key and no session token: nothing that identifies the user.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace fault_report {

inline constexpr std::chrono::milliseconds kUploadLimit{15000};

// The body of an automatic report with the given text (keys in byte order).
nlohmann::json automatic_body(const std::string& text);

// Queues the report of a dead (recovered = false) or recovered listener and returns at once.
void report_hotkey_watchdog(const std::string& origin, const Logger& log, bool recovered);

// Sends one report and logs how it went; runs on a thread nobody waits for.
void upload_fault_report(const std::string& url, const std::string& name, const nlohmann::json& body, const Logger& log,
                         std::chrono::milliseconds limit = kUploadLimit);

}  // namespace fault_report
