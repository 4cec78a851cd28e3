// The receipts ledger on real files, and the usage upload against the fake backend.
#include "pipeline/receipts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/command_bodies.h"
#include "failing_writes.h"
#include "fake_shell.h"
#include "file_bytes.h"
#include "routes_runs.h"
#include "temp_home.h"
#include "credentials/token.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Gives each test a ledger path inside a temporary home, with helpers that read and write the file
// directly, so the stored form is checked apart from the code that produces it.
struct LedgerTest : ::testing::Test {
  TempHome home;
  std::filesystem::path file;
  Logger log;

  void SetUp() override {
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::create_directories(home.support());
    // Taken after XDG_DATA_HOME is cleared, since that variable could point the ledger away from
    // the temporary home.
    file = runtime::receipts_path();
  }

  ordered_json entry(int n) { return ordered_json{{"n", n}}; }
  // Throws if the file is missing or malformed. The result is a plain json, so keys come back
  // sorted whatever order they were written in.
  json read() {
    std::ifstream in(file);
    return json::parse(in);
  }
  // Replaces the whole file; the temporary stream closes it before the next statement runs.
  void write(const std::string& text) { std::ofstream(file) << text; }
};

}  // namespace

TEST_F(LedgerTest, AppendKeepsTheNewest100EntriesAnd500Records) {
  EXPECT_EQ(file, home.support() / "receipts.json");
  EXPECT_TRUE(runtime::receipts_history(file).empty());
  // Without a record only the history grows; pending is still created, as an empty list.
  ASSERT_TRUE(runtime::ledger_append(file, entry(1), std::nullopt));
  EXPECT_EQ(read().dump(), R"({"history":[{"n":1}],"pending":[]})");

  // A full ledger: the next append pushes the oldest entry and record out.
  json full = {{"history", json::array()}, {"pending", json::array()}};
  for (int i = 1; i <= 100; ++i) full["history"].push_back({{"n", i}});
  // Records use negative numbers so that one landing in the wrong list is easy to spot.
  for (int i = 1; i <= 500; ++i) full["pending"].push_back({{"n", -i}});
  write(full.dump());
  ASSERT_TRUE(runtime::ledger_append(file, entry(101), entry(-501)));
  // Two entries but only one record were added to full lists, so the history drops 1 and 2 while
  // pending drops just -1. That leaves 3 to 102 and -2 to -501.
  ASSERT_TRUE(runtime::ledger_append(file, entry(102), std::nullopt));
  auto l = read();
  ASSERT_EQ(l["history"].size(), 100u);
  EXPECT_EQ(l["history"][0]["n"], 3);
  EXPECT_EQ(l["history"][99]["n"], 102);
  ASSERT_EQ(l["pending"].size(), 500u);
  EXPECT_EQ(l["pending"][0]["n"], -2);
  EXPECT_EQ(l["pending"][499]["n"], -501);
  // Newest first for the page; only the ledger file is left behind.
  EXPECT_EQ(runtime::receipts_history(file)[0]["n"], 102);
  // Counts everything in the folder, so a temporary file left behind by an append would make this
  // 2.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(home.support())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(LedgerTest, ValidJsonOfAnotherShapeIsLeftAsItIs) {
  write("[1,2]");
  // The append reports success although nothing is stored: a root that is not an object is left
  // untouched.
  ASSERT_TRUE(runtime::ledger_append(file, entry(1), entry(2)));
  EXPECT_EQ(read().dump(), "[1,2]");
  EXPECT_TRUE(runtime::receipts_history(file).empty());

  // Each list is judged separately. The string under "history" stays and the entry is dropped,
  // while the valid pending list still takes its record. Unknown keys survive the rewrite.
  write(R"({"history":"none","pending":[],"extra":true})");
  ASSERT_TRUE(runtime::ledger_append(file, entry(1), entry(2)));
  EXPECT_EQ(read().dump(), R"({"extra":true,"history":"none","pending":[{"n":2}]})");
}

TEST_F(LedgerTest, AnUnparsableLedgerIsMovedAsideNotOverwritten) {
  write(R"({"history":[],"pending":[{"receipt_id":"keep-me"})");  // cut short
  ASSERT_TRUE(runtime::ledger_append(file, entry(1), std::nullopt, &log));
  EXPECT_EQ(read().dump(), R"({"history":[{"n":1}],"pending":[]})");
  // Collects every file except the ledger, so the test does not depend on the name the damaged
  // copy gets.
  std::vector<std::filesystem::path> aside;
  for (const auto& f : std::filesystem::directory_iterator(home.support()))
    if (f.path() != file) aside.push_back(f.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(read_bytes(aside[0]).find("keep-me"), std::string::npos);
}

TEST_F(LedgerTest, IngestedReceiptTakesItsSettlementWhenItIsAString) {
  AppCtx ctx;
  // A numeric settlement is not used, so this receipt is listed as "settled", yet the body is kept
  // unchanged under server_receipts.
  ASSERT_TRUE(cmd_receipt_ingest(ctx, "a1", "Label", json{{"settlement", 1}}).ok());
  ASSERT_TRUE(cmd_receipt_ingest(ctx, "a2", "", json{{"settlement", "disputed"}, {"z", 1}, {"a", 2}}).ok());
  auto listed = cmd_receipts_list(ctx).value();
  // The list is newest first, so index 0 is the second ingest.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["settlement"], "disputed");
  EXPECT_EQ(listed[0]["label"], "");
  EXPECT_EQ(listed[1]["settlement"], "settled");
  const auto& e = listed[1];
  EXPECT_EQ(e["venue"], "server");
  EXPECT_EQ(e["total_pixie"], 0);
  EXPECT_EQ(e["lines"], json::array());
  // 36 characters is the length of a UUID in text form.
  EXPECT_EQ(e["receipt_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(e["server_receipts"], json::array({{{"settlement", 1}}}));
}

// A ledger that cannot be written is logged with the reason and the append fails; the command
// that records a receipt rejects instead of answering as if it were kept.
TEST_F(LedgerTest, AFailedWriteIsLoggedNotClaimed) {
  struct Case {
    Failing how;
    const char* reason;
  } cases[] = {
      {Failing::folder_is_a_file, "receipts.json: Not a directory"},
      {Failing::zero_file_size, "receipts.json: File too large"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    AppCtx ctx;
    ctx.logger = log;
    // The log carries over from case to case, so only lines after this point belong to the current
    // one.
    std::size_t seen = log.dump().size();
    {
      // The scope limits the induced failure to these two writes; the checks on the log and the
      // history run after it has ended.
      FailingWrites failing(c.how, home.support());
      auto appended = runtime::ledger_append(file, entry(1), entry(2), &log);
      ASSERT_FALSE(appended) << failing_name(c.how);
      EXPECT_EQ(appended.error(), c.reason);
      auto ingested = cmd_receipt_ingest(ctx, "a1", "Label", json::object());
      ASSERT_FALSE(ingested.ok()) << failing_name(c.how);
      EXPECT_EQ(ingested.error(), std::string("the receipt was not recorded: ") + c.reason);
    }
    auto lines = log.dump();
    // One line comes from the direct append and one from the command. The command logs through
    // ctx.logger, so this also relies on copies of a Logger sharing their lines.
    ASSERT_EQ(lines.size(), seen + 2) << failing_name(c.how);
    // The first nine characters of a log line are skipped, here and in the upload tests, and only
    // the message is compared.
    for (std::size_t i = seen; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(9), std::string("receipts: the run was not recorded in the ledger (") + c.reason + ")");
    EXPECT_TRUE(runtime::receipts_history(file).empty());
  }
}

// Adds a backend that accepts usage uploads. The handler reads during_upload and status at each
// request, so a test can change them after the server has started.
struct UploadTest : LedgerTest {
  fake::Backend backend;
  AppCtx ctx;
  std::function<void()> during_upload;  // runs inside the backend while the upload is in flight
  int status = 200;

  void SetUp() override {
    // The base setup has to be called explicitly, because this override replaces it and pend needs
    // the ledger path.
    LedgerTest::SetUp();
    backend.server().Post("/v1/usage/events", [this](const httplib::Request&, httplib::Response& res) {
      if (during_upload) during_upload();
      res.status = status;
    });
    backend.start();
    ctx.backend_url = backend.url();
    ctx.api_key = "key-1";
    ctx.device_id = "dev-1";
    ctx.logger = log;
  }
  // Each call also adds a history entry. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void pend(int n) { ASSERT_TRUE(runtime::ledger_append(file, entry(0), entry(n))); }
};

TEST_F(UploadTest, SuccessRemovesExactlyWhatWasSent) {
  // An empty saved token still counts as signed in, so the authorization header is sent; the test
  // for refused uploads saves none and sees no header.
  ASSERT_TRUE(token::save(*ctx.token_cache, ""));
  for (int n : {1, 2, 3}) pend(n);
  // The first "]}" is the end of the pending list, since the history list is followed by a comma.
  // The string therefore becomes the fourth pending element.
  write(read().dump().insert(read().dump().find("]}") , ",\"odd\""));  // a pending element that is no object
  // The new record arrives while the request is open. Clearing the whole list afterwards would
  // lose it, and holding the ledger for the length of the upload would block this append.
  during_upload = [&] { pend(4); };
  auto answer = cmd_receipts_flush(ctx);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), 4);
  EXPECT_EQ(read()["pending"].dump(), R"([{"n":4}])");

  auto sent = backend.requests_to("/v1/usage/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.find("x-api-key")->second, "key-1");
  EXPECT_EQ(sent[0].headers.find("x-device-id")->second, "dev-1");
  EXPECT_EQ(sent[0].headers.find("content-type")->second, "application/json");
  // An empty token is sent too (the server sees the value without its trailing space).
  ASSERT_EQ(sent[0].headers.count("authorization"), 1u);
  EXPECT_EQ(sent[0].headers.find("authorization")->second.rfind("Bearer", 0), 0u);
  // Each record travels as JSON text inside a string, which is why its quotes are escaped, and the
  // stray string is wrapped the same way.
  EXPECT_EQ(sent[0].body,
            R"({"events":[{"payload_json":"{\"n\":1}"},{"payload_json":"{\"n\":2}"},{"payload_json":"{\"n\":3}"},{"payload_json":"\"odd\""}]})");
  auto lines = log.dump();
  EXPECT_EQ(lines.back().substr(9), "receipts: flushed 4 measured wisps");
}

// The backend took the records but the ledger could not be shortened: the log says they stay
// pending and go again, rather than only that they were flushed.
TEST_F(UploadTest, ALedgerThatCannotBeShortenedAfterAnUploadIsLogged) {
  for (int n : {1, 2}) pend(n);
  // Starts as a failure and lives outside the block, so the result can be checked once writing
  // works again.
  CommandResult answer = fail(std::string("not run"));
  {
    FailingWrites failing(Failing::zero_file_size, home.support());
    answer = cmd_receipts_flush(ctx);
  }
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The answer counts what the backend accepted, even though both records are still in the ledger.
  EXPECT_EQ(answer.value(), 2);
  EXPECT_EQ(read()["pending"].size(), 2u);
  auto lines = log.dump();
  // Guards the size() - 2 index below, which would wrap around on a shorter log.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].substr(9), "receipts: flushed 2 measured wisps");
  EXPECT_EQ(lines.back().substr(9),
            "receipts: the sent records could not be taken out of the ledger (receipts.json: File too large); "
            "they stay pending and will be sent again");
}

TEST_F(UploadTest, RefusedOrUnreachableUploadKeepsEveryRecord) {
  for (int n : {1, 2}) pend(n);
  status = 503;
  // A refusal is not an error to the caller: the command succeeds with a count of 0.
  EXPECT_EQ(cmd_receipts_flush(ctx).value(), 0);
  EXPECT_EQ(log.dump().back().substr(9), "receipts: flush refused (503) \xE2\x80\x94 kept for next open");
  EXPECT_EQ(backend.requests_to("/v1/usage/events")[0].headers.count("authorization"), 0u);  // signed out

  // Covers a connection that fails outright, with no status to report. The count of two below is
  // taken after both failed attempts.
  ctx.backend_url = "http://127.0.0.1:1";
  EXPECT_EQ(cmd_receipts_flush(ctx).value(), 0);
  EXPECT_EQ(read()["pending"].size(), 2u);
}

TEST_F(UploadTest, NothingPendingSendsNothingAndOverlappingFlushesUploadOnce) {
  EXPECT_EQ(cmd_receipts_flush(ctx).value(), 0);
  EXPECT_TRUE(backend.requests_to("/v1/usage/events").empty());

  pend(1);
  CommandResult inner = fail(std::string("the overlapping flush did not run"));
  // The second flush runs inside the handler while the first waits for its reply. It has to return
  // 0 at once; waiting for the first would leave each blocked on the other.
  during_upload = [&] { inner = cmd_receipts_flush(ctx); };
  EXPECT_EQ(cmd_receipts_flush(ctx).value(), 1);
  // The initial failure value would still be here if the handler had never run, so this proves the
  // overlap took place.
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(*inner, 0);
  EXPECT_EQ(backend.requests_to("/v1/usage/events").size(), 1u);
  EXPECT_TRUE(read()["pending"].empty());
}
