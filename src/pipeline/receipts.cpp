/*
 * Keeps the ledger of runs in a JSON file with two lists: the history that is shown and the
 * pending usage records that wait for upload. Appending, reading and shortening the lists happen
 * under one mutex, while an upload sends its records without holding it and takes the mutex only
 * to remove them afterwards. The ledger is kept in ordered JSON, because sent records are
 * recognized later by their exact text.
 */
#include "pipeline/receipts.h"

#include <atomic>
#include <chrono>
#include <map>

#include "common/http_request.h"
#include "common/paths.h"
#include "common/stored_file.h"
#include "common/uuid.h"
#include "common/whole_file.h"

namespace runtime {

// Guards each read and each read-change-write of the ledger. receipts_read and receipts_write do
// not take it themselves, and it is not recursive, so a caller holding it must not call
// ledger_append, receipts_history or pending_records.
std::mutex RECEIPTS_LOCK;

namespace {

using ojson = nlohmann::ordered_json;

ojson empty_ledger() { return ojson{{"history", ojson::array()}, {"pending", ojson::array()}}; }

// Moves an unusable ledger out of the way; false when it could not be moved.
bool move_ledger_aside(const std::filesystem::path& file, const Logger* log) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return true;
  auto target = move_aside(file, ec);
  if (log) {
    if (!target)
      log->log_line("receipts: could not move the unreadable ledger aside: " + ec.message());
    else
      log->log_line("receipts: unreadable ledger kept as " + target->filename().string());
  }
  return target.has_value();
}

// At most one upload at a time: the success path removes what it sent, and two uploads of the
// same records would count them twice.
std::atomic<bool> upload_in_flight{false};

}  // namespace

std::uint64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of a wrapped, huge number.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::filesystem::path receipts_path() {
  auto dir = app_data_dir();
  return (dir ? *dir : std::filesystem::temp_directory_path()) / "receipts.json";
}

// A missing or unparsable file reads as an empty ledger. JSON that parses but has another shape is
// returned as it is, which is why the callers test for the object and its arrays.
ojson receipts_read(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  if (!text) return empty_ledger();
  ojson value = ojson::parse(*text, nullptr, false);
  if (value.is_discarded()) return empty_ledger();
  return value;
}

Result<> receipts_write(const std::filesystem::path& file, const ojson& ledger) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8. Serializing before the file is touched
    // leaves the old ledger in place when that happens.
    text = ledger.dump();
  } catch (const std::exception& e) {
    return fail(std::string("the ledger cannot be written as JSON: ") + e.what());
  }
  if (auto err = write_file_atomic(file, text, file.filename().string() + ".tmp-", 0600))
    return fail(file.filename().string() + ": " + err.message());
  return {};
}

Result<> ledger_append(const std::filesystem::path& file, ojson entry, std::optional<ojson> record,
                       const Logger* log) {
  std::lock_guard lock(RECEIPTS_LOCK);
  std::error_code ec;
  ojson ledger;
  auto text = read_whole_file(file);
  if (text) ledger = ojson::parse(*text, nullptr, false);
  if (!text || ledger.is_discarded()) {
    // The write at the end replaces the file, so unreadable contents must be moved away first; if
    // that fails, the append stops and the file stays as it is.
    if (std::filesystem::exists(file, ec) && !move_ledger_aside(file, log))
      return fail(std::string("the unreadable ledger could not be moved aside"));
    ledger = empty_ledger();
  }
  if (ledger.is_object()) {
    auto history = ledger.find("history");
    if (history != ledger.end() && history->is_array()) {
      history->push_back(std::move(entry));
      // New entries go to the back, so the excess at the front is the oldest: one entry over
      // kHistoryLimit makes this range exactly one long.
      if (history->size() > kHistoryLimit) history->erase(history->begin(), history->end() - kHistoryLimit);
    }
    auto pending = ledger.find("pending");
    if (record && pending != ledger.end() && pending->is_array()) {
      pending->push_back(std::move(*record));
      // The queue is cut the same way, whether or not the dropped records have been uploaded.
      if (pending->size() > kPendingLimit) pending->erase(pending->begin(), pending->end() - kPendingLimit);
    }
  }
  auto written = receipts_write(file, ledger);
  if (!written && log) log->log_line("receipts: the run was not recorded in the ledger (" + written.error() + ")");
  return written;
}

ojson receipts_history(const std::filesystem::path& file) {
  std::lock_guard lock(RECEIPTS_LOCK);
  ojson ledger = receipts_read(file);
  ojson out = ojson::array();
  if (ledger.is_object() && ledger.contains("history") && ledger["history"].is_array()) {
    const auto& history = ledger["history"];
    // Entries are stored oldest first and returned newest first: 1, 2, 3 comes out as 3, 2, 1.
    for (auto it = history.rbegin(); it != history.rend(); ++it) out.push_back(*it);
  }
  return out;
}

// Wraps a server's receipt as a history entry. The settlement is the receipt's own when it is a
// string, otherwise "settled"; lines and total stay empty and 0, with the receipt itself kept
// under server_receipts.
ojson ingested_entry(const ojson& receipt, const std::string& action_id, const std::string& label) {
  std::string settlement = "settled";
  if (receipt.is_object() && receipt.contains("settlement") && receipt["settlement"].is_string())
    settlement = receipt["settlement"].get<std::string>();
  // Keys in ascending byte order, as every record of the ledger.
  ojson entry = ojson::object();
  entry["action_id"] = action_id;
  entry["label"] = label;
  entry["lines"] = ojson::array();
  entry["receipt_id"] = uuid_v4();
  entry["server_receipts"] = ojson::array({receipt});
  entry["settlement"] = settlement;
  entry["total_pixie"] = 0;
  entry["ts"] = unix_seconds();
  entry["venue"] = "server";
  return entry;
}

// Returns copies and leaves the queue as it is; records leave it after a successful upload or
// through the limit.
std::vector<ojson> pending_records(const std::filesystem::path& file) {
  std::lock_guard lock(RECEIPTS_LOCK);
  ojson ledger = receipts_read(file);
  std::vector<ojson> out;
  if (ledger.is_object() && ledger.contains("pending") && ledger["pending"].is_array())
    for (const auto& record : ledger["pending"]) out.push_back(record);
  return out;
}

Result<std::size_t> flush_usage_events(const UsageUpload& upload, const Logger& log,
                                       const std::vector<ojson>& records) {
  if (upload_in_flight.exchange(true)) return fail(std::string("another upload is in flight"));
  // Declared only after the flag was won, so a call turned away above does not clear the flag of
  // the upload under way. Every later return releases it.
  struct Release {
    ~Release() { upload_in_flight = false; }
  } release;

  ojson events = ojson::array();
  std::vector<std::string> sent_texts;
  sent_texts.reserve(records.size());
  for (const auto& record : records) {
    // This text is both the payload, sent as a string inside the event, and the key by which the
    // record is found in the ledger again.
    sent_texts.push_back(record.dump());
    events.push_back(ojson{{"payload_json", sent_texts.back()}});
  }
  http::Request post;
  post.url = upload.backend_url + "/v1/usage/events";
  post.time_limit = std::chrono::seconds(20);
  post.headers.push_back("x-api-key: " + upload.api_key);
  post.headers.push_back("x-device-id: " + upload.device_id);
  post.headers.push_back("Content-Type: application/json");
  if (upload.token) post.headers.push_back("Authorization: Bearer " + *upload.token);
  post.body = ojson{{"events", events}}.dump();

  // The response body is ignored; only the status decides.
  http::Outcome outcome = http::perform(post, [](long, std::string_view) { return true; });
  if (!outcome.sent) return fail(std::move(outcome.error));
  if (outcome.status < 200 || outcome.status > 299) {
    log.log_line("receipts: flush refused (" + std::to_string(outcome.status) + ") \xE2\x80\x94 kept for next open");
    return fail("refused (" + std::to_string(outcome.status) + ")");
  }

  // Taken only now, so that runs can be recorded during the request. The ledger is read afresh for
  // the same reason.
  std::lock_guard lock(RECEIPTS_LOCK);
  ojson ledger = receipts_read(upload.ledger);
  if (ledger.is_object() && ledger.contains("pending") && ledger["pending"].is_array()) {
    // Remove exactly the records that travelled: the front of the queue may have moved since
    // (records dropped by the limit), so match them by their stored text.
    std::map<std::string, std::size_t> sent;
    // Counts matter for identical records: with A sent twice and A, A, A, B in the queue, A and B
    // remain.
    for (const auto& text : sent_texts) ++sent[text];
    ojson kept = ojson::array();
    for (auto& record : ledger["pending"]) {
      auto it = sent.find(record.dump());
      if (it != sent.end() && it->second > 0)
        --it->second;
      else
        kept.push_back(std::move(record));
    }
    ledger["pending"] = std::move(kept);
  }
  log.log_line("receipts: flushed " + std::to_string(records.size()) + " measured wisps");
  // The backend has them; only the local queue could not be shortened, so they go again next time.
  if (auto written = receipts_write(upload.ledger, ledger); !written)
    log.log_line("receipts: the sent records could not be taken out of the ledger (" + written.error() +
                 "); they stay pending and will be sent again");
  return records.size();
}

}  // namespace runtime
