#pragma once
// The receipts ledger, receipts.json: the recent history of completed runs and the queue of
// usage records of runs metered on this device, uploaded the next time the popover opens.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/result.h"

namespace runtime {

inline constexpr std::size_t kHistoryLimit = 100;
inline constexpr std::size_t kPendingLimit = 500;

// Serializes every read and write of receipts.json in this process.
extern std::mutex RECEIPTS_LOCK;

// receipts.json in the data directory, or in the temporary directory when there is none.
std::filesystem::path receipts_path();

// The ledger as stored; {"history":[],"pending":[]} when the file is missing, unreadable or not
// JSON. Callers hold RECEIPTS_LOCK.
// Kept in the order it was written, so a receipt's own field order survives the rewrite.
nlohmann::ordered_json receipts_read(const std::filesystem::path& file);

// Replaces the file with the compact value, atomically (a sibling temporary file renamed over
// it); fails with the reason when the file was not replaced. Callers hold RECEIPTS_LOCK.
Result<> receipts_write(const std::filesystem::path& file, const nlohmann::ordered_json& ledger);

// Appends a history entry and, when given, a usage record, keeping the newest 100 and 500.
// A file that exists but cannot be read as JSON is moved aside first, so that nothing it held
// is destroyed by the rewrite. Fails, and says so in `log`, when the ledger was not written.
Result<> ledger_append(const std::filesystem::path& file, nlohmann::ordered_json entry,
                   std::optional<nlohmann::ordered_json> record, const Logger* log = nullptr);

// The history, newest first.
nlohmann::ordered_json receipts_history(const std::filesystem::path& file);

// A history entry for a receipt the backend issued (no page uses this today).
nlohmann::ordered_json ingested_entry(const nlohmann::ordered_json& receipt, const std::string& action_id,
                                      const std::string& label);

// Whole seconds since the Unix epoch, 0 when the clock reads earlier.
std::uint64_t unix_seconds();

// The pending usage records, oldest first.
std::vector<nlohmann::ordered_json> pending_records(const std::filesystem::path& file);

struct UsageUpload {
  std::string backend_url;
  std::string api_key;
  std::string device_id;
  std::optional<std::string> token;
  std::filesystem::path ledger;
};

// Uploads the records to /v1/usage/events (20 s limit, outside the lock); on success removes
// exactly the records sent from the ledger and answers how many were sent. Only one upload runs
// at a time: a second call while one is in flight does nothing and fails.
Result<std::size_t> flush_usage_events(const UsageUpload& upload, const Logger& log,
                                       const std::vector<nlohmann::ordered_json>& records);

}  // namespace runtime
