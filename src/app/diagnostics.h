#pragma once
// Diagnostics: the process start time, the stale-build check, and the report of an AppCtx as
// a JSON object (get_diagnostics) and as plain text (copy_diagnostics, feedback reports).
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct AppCtx;

// Records the start time once (start-up does this); later calls keep the first time.
void mark_process_started(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
std::optional<std::chrono::system_clock::time_point> process_started();

// The rule of is_stale_process: the executable changed two or more whole seconds after start.
bool modified_after_start(std::chrono::system_clock::time_point started,
                          std::chrono::system_clock::time_point modified);

// Whether a newer build has been installed over the running executable since start; false
// before the start time is recorded and whenever the executable cannot be examined.
bool is_stale_process();

// The facts of the report that come from outside AppCtx.
struct DiagnosticsFacts {
  bool input_monitoring = false;
  bool stale = false;
  // Which sandbox tier casts ran on ("sandbox tier: compiled code", ...); no line when empty.
  std::string sandbox_tier = {};
};
DiagnosticsFacts current_diagnostics_facts();

// Keys sorted: backendUrl, build, buildEpoch, deviceId, hotkeyOk, inputMonitoringOk, logs, os,
// popoverOpen, staleProcess, version.
nlohmann::json diagnostics_json(const AppCtx& ctx, const DiagnosticsFacts& facts);
std::string diagnostics_text(const AppCtx& ctx, const DiagnosticsFacts& facts);
std::string diagnostics_text(const AppCtx& ctx);
