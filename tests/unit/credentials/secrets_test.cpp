#include "credentials/secrets.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/command_bodies.h"
#include "failing_writes.h"
#include "file_bytes.h"
#include "credentials/sealed.h"
#include "temp_home.h"

namespace {

const char* const host_message = "host must be a bare hostname — no scheme, no port, no path";
const char* const name_message = "name must be non-empty and brace-free";
const char* const line_message = "value must not contain line breaks";

class Secrets : public ::testing::Test {
 protected:
  TempHome home;
  AppCtx ctx;

  CommandResult set(const std::string& host, const std::string& name, const std::string& value) {
    return cmd_secret_set(ctx, host, name, value);
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (auto& line : ctx.logger.dump()) out.push_back(line.substr(9));  // drop "HH:MM:SS "
    return out;
  }
  std::string plaintext() {
    return token::read_sealed(home.support(), "secrets.enc", "secrets.salt").plaintext;
  }
};

}  // namespace

TEST_F(Secrets, SetNormalisesAndLogsAsTyped) {
  ASSERT_TRUE(set("  API.Example.COM ", " key ", "s3cret").ok());
  EXPECT_EQ(secrets::load_all(), (std::vector<StoredSecret>{{"api.example.com", "key", "s3cret"}}));
  EXPECT_EQ(plaintext(), R"([{"host":"api.example.com","name":"key","value":"s3cret"}])");
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0], "secrets: stored  key  for   API.Example.COM ");
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST_F(Secrets, SetRejectsInTheDocumentedOrder) {
  struct Case {
    std::string host, name, value;
    const char* message;
  } cases[] = {
      {"https://example.com", "k", "v", host_message},
      {"example.com:443", "k", "v", host_message},
      {"[::1]", "k", "v", host_message},
      {"user@example.com", "k", "v", host_message},
      {"exa mple.com", "k", "v", host_message},
      {"exämple.com", "k", "v", host_message},
      {"", "k", "v", host_message},
      {"   ", "k", "v", host_message},
      {"bad host", "k", "", host_message},  // the host is checked first
      {"example.com", "   ", "v", name_message},
      {"example.com", "{{token}}", "v", name_message},
      {"example.com", "k", "", "value must not be empty"},
      {"example.com", "k", "a\nb", line_message},
      {"example.com", "k", "a\rb", line_message},
      {"example.com", "k", std::string("a\0b", 3), line_message},
  };
  for (const auto& c : cases) {
    auto result = set(c.host, c.name, c.value);
    EXPECT_FALSE(result.ok()) << c.host << "/" << c.name;
    EXPECT_EQ(result.error(), c.message) << c.host << "/" << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(home.support() / "secrets.enc"));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Secrets, OddButLegalValuesAreStoredUnchanged) {
  ASSERT_TRUE(set("example.com", "space", " ").ok());
  ASSERT_TRUE(set("example.com", "tab", "a\tb").ok());
  auto stored = secrets::for_host("example.com");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].value, " ");
  EXPECT_EQ(stored[1].value, "a\tb");
}

TEST_F(Secrets, SettingAgainReplacesAndMovesToTheEnd) {
  ASSERT_TRUE(set("a.com", "one", "1").ok());
  ASSERT_TRUE(set("b.com", "two", "2").ok());
  ASSERT_TRUE(set("A.com", "one", "1b").ok());
  EXPECT_EQ(secrets::load_all(), (std::vector<StoredSecret>{{"b.com", "two", "2"}, {"a.com", "one", "1b"}}));
}

TEST_F(Secrets, ListShowsHostsAndNamesOnly) {
  ASSERT_TRUE(set("a.com", "one", "value-1").ok());
  ASSERT_TRUE(set("b.com", "two", "value-2").ok());
  auto listing = cmd_secret_list(ctx);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing.value().dump(), R"([{"host":"a.com","name":"one"},{"host":"b.com","name":"two"}])");
}

TEST_F(Secrets, DeleteMatchesNormalisedHostAndExactName) {
  ASSERT_TRUE(set("a.com", "one", "1").ok());
  ASSERT_TRUE(set("a.com", "two", "2").ok());
  auto before = read_bytes(home.support() / "secrets.enc");

  EXPECT_TRUE(cmd_secret_delete(ctx, " A.COM", " one").ok());  // the name is not trimmed
  EXPECT_EQ(secrets::load_all().size(), 2u);
  EXPECT_NE(read_bytes(home.support() / "secrets.enc"), before);  // rewritten all the same

  EXPECT_TRUE(cmd_secret_delete(ctx, " A.COM", "one").ok());
  EXPECT_EQ(secrets::load_all(), (std::vector<StoredSecret>{{"a.com", "two", "2"}}));
  EXPECT_EQ(log_lines().back(), "secrets: removed one for  A.COM");
}

TEST_F(Secrets, LookupsNormaliseTheHost) {
  ASSERT_TRUE(set("api.example.com", "k", "v").ok());
  ASSERT_TRUE(set("other.com", "k", "w").ok());
  EXPECT_TRUE(secrets::contains(" API.EXAMPLE.COM", "k"));
  EXPECT_FALSE(secrets::contains("api.example.com", " k"));
  auto found = secrets::for_host("API.Example.com\u3000");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].value, "v");
}

TEST_F(Secrets, ParseAcceptsBothRecordFormsAndRejectsAnythingElseWhole) {
  EXPECT_EQ(secrets::parse(R"([{"value":"v","name":"n","host":"h","extra":{"a":1,"a":2}},["h2","n2","v2"]])"),
            (std::vector<StoredSecret>{{"h", "n", "v"}, {"h2", "n2", "v2"}}));
  for (const char* bad : {
           R"({"host":"h","name":"n","value":"v"})",
           R"([{"host":"h","name":"n"}])",
           R"([{"host":"h","name":"n","value":1}])",
           R"([{"host":"h","name":"n","value":"v","host":"x"}])",
           R"([["h","n"]])",
           R"([["h","n","v","w"]])",
           R"([{"host":"h","name":"n","value":"v"}, 5])",
           R"([] trailing)",
           "",
       }) {
    EXPECT_TRUE(secrets::parse(bad).empty()) << bad;
  }
}

TEST_F(Secrets, UnreadableStoreIsEmptyAndTheNextWriteStartsOver) {
  ASSERT_TRUE(set("a.com", "one", "1").ok());
  // Damage the sealed file: it reads as empty and is removed.
  auto enc = home.support() / "secrets.enc";
  auto blob = read_bytes(enc);
  blob.back() ^= 1;
  write_bytes(enc, blob);
  EXPECT_TRUE(secrets::load_all().empty());
  EXPECT_FALSE(std::filesystem::exists(enc));

  // Sealed but not valid JSON: empty, and the file stays.
  ASSERT_TRUE(token::write_sealed(home.support(), "secrets.enc", "secrets.salt", "not json"));
  EXPECT_TRUE(secrets::load_all().empty());
  EXPECT_TRUE(std::filesystem::exists(enc));
  ASSERT_TRUE(set("b.com", "two", "2").ok());
  EXPECT_EQ(secrets::load_all(), (std::vector<StoredSecret>{{"b.com", "two", "2"}}));
}

TEST_F(Secrets, WithoutHomeNothingIsStoredAndTheSetSaysSo) {
  NoHome none;
  auto added = set("a.com", "one", "1");
  EXPECT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "the key store could not be written (HOME is not set, so there is no folder to keep it in)");
  EXPECT_TRUE(secrets::load_all().empty());
  EXPECT_TRUE(cmd_secret_delete(ctx, "a.com", "one").ok());
}

// A store that cannot be written: the set is rejected with the reason (the key prompt shows it),
// the delete is logged as failed, and what the disk still holds stays listed and handed out.
TEST_F(Secrets, AWriteThatFailsIsNeverReportedAsStoredOrRemoved) {
  struct Case {
    Failing how;
    const char* reason;  // how the reason for the failure ends
  } cases[] = {
      {Failing::folder_is_a_file, ": Not a directory)"},
      {Failing::zero_file_size, "secrets.enc: File too large)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home.support() / "secrets.enc");
    ASSERT_TRUE(set("a.com", "kept", "1").ok()) << failing_name(c.how);
    std::size_t seen = log_lines().size();
    {
      FailingWrites failing(c.how, home.support());
      auto added = set("b.com", "new", "2");
      ASSERT_FALSE(added.ok()) << failing_name(c.how);
      EXPECT_EQ(added.error().rfind("the key store could not be written (", 0), 0u) << added.error();
      EXPECT_TRUE(added.error().ends_with(c.reason)) << added.error();
      EXPECT_TRUE(cmd_secret_delete(ctx, "a.com", "kept").ok());
    }
    EXPECT_EQ(secrets::load_all(), (std::vector<StoredSecret>{{"a.com", "kept", "1"}})) << failing_name(c.how);
    EXPECT_EQ(secrets::for_host("a.com").size(), 1u);
    EXPECT_EQ(cmd_secret_list(ctx).value().dump(), R"([{"host":"a.com","name":"kept"}])");

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), seen + 2) << failing_name(c.how);
    EXPECT_EQ(lines[seen].rfind("secrets: could not store new for b.com (", 0), 0u) << lines[seen];
    EXPECT_TRUE(lines[seen].ends_with(c.reason)) << lines[seen];
    EXPECT_EQ(lines[seen + 1].rfind("secrets: could not remove kept for a.com; it is still stored (", 0), 0u)
        << lines[seen + 1];
    for (auto line = lines.begin() + static_cast<long>(seen); line != lines.end(); ++line) {
      EXPECT_EQ(line->find("stored new"), std::string::npos) << *line;
      EXPECT_EQ(line->find("removed"), std::string::npos) << *line;
      EXPECT_EQ(line->find('2'), std::string::npos) << "the value reached the log: " << *line;
    }
  }
}

TEST_F(Secrets, OverlappingSetsLoseNothing) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) writers.emplace_back([this, i] { EXPECT_TRUE(set("a.com", "k" + std::to_string(i), "v").ok()); });
  for (auto& t : writers) t.join();
  EXPECT_EQ(secrets::load_all().size(), 8u);
}
