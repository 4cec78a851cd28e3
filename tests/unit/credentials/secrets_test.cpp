#include "credentials/secrets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "app/command_bodies.h"
#include "failing_writes.h"
#include "file_bytes.h"
#include "read_only_folder.h"
#include "common/whole_file.h"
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
  // What secret_list answers: the listing, or the reason it was refused.
  std::string listing() {
    auto listed = cmd_secret_list(ctx);
    return listed.ok() ? "listed " + listed.value().dump() : listed.error();
  }
  // Another machine's store, holding a.com's "one", with its salt; returns the sealed bytes.
  std::string plant_foreign_store(const std::string& salt) {
    token::MachineId elsewhere = token::machine_id();
    elsewhere[0] ^= 1;
    const std::string blob = token::seal(elsewhere, salt, token::Nonce{}, R"([{"host":"a.com","name":"one","value":"1"}])");
    write_bytes(home.support() / "secrets.salt", salt);
    write_bytes(home.support() / "secrets.enc", blob);
    return blob;
  }
  // After a store that could not be used gave way to one holding b.com's "two": the old store
  // and its salt lie beside it byte for byte, and the log, from line `from`, says so and why.
  void expect_kept_aside_then_stored(const std::string& blob, const std::string& salt, const std::string& why,
                                     std::size_t from = 0) {
    EXPECT_EQ(secrets::load_all(), (std::vector<StoredSecret>{{"b.com", "two", "2"}}));
    std::map<std::string, std::string> kept;  // name without its time stamp -> bytes
    for (const auto& entry : std::filesystem::directory_iterator(home.support())) {
      auto name = entry.path().filename().string();
      if (auto at = name.find(".unreadable-"); at != std::string::npos) kept[name.substr(0, at)] = read_bytes(entry.path());
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept["secrets.enc"], blob);
    EXPECT_EQ(kept["secrets.salt"], salt);
    EXPECT_NE(read_bytes(home.support() / "secrets.salt"), salt);

    auto lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("sealed file: kept secrets.enc as secrets.enc.unreadable-", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" (" + why + "); its salt as secrets.salt.unreadable-"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "secrets: stored two for b.com");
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
  auto stored = secrets::for_host("example.com").value();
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

  // The name is not trimmed, so nothing matches: nothing is written, and the log says so.
  EXPECT_TRUE(cmd_secret_delete(ctx, " A.COM", " one").ok());
  EXPECT_EQ(secrets::load_all().size(), 2u);
  EXPECT_EQ(read_bytes(home.support() / "secrets.enc"), before);
  EXPECT_EQ(log_lines().back(), "secrets: nothing to remove,  one for  A.COM is not stored");

  EXPECT_TRUE(cmd_secret_delete(ctx, " A.COM", "one").ok());
  EXPECT_EQ(secrets::load_all(), (std::vector<StoredSecret>{{"a.com", "two", "2"}}));
  EXPECT_EQ(log_lines().back(), "secrets: removed one for  A.COM");
}

TEST_F(Secrets, LookupsNormaliseTheHost) {
  ASSERT_TRUE(set("api.example.com", "k", "v").ok());
  ASSERT_TRUE(set("other.com", "k", "w").ok());
  EXPECT_TRUE(secrets::contains(" API.EXAMPLE.COM", "k").value());
  EXPECT_FALSE(secrets::contains("api.example.com", " k").value());
  auto found = secrets::for_host("API.Example.com\u3000").value();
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
           R"([] [])",
           "",
       }) {
    EXPECT_FALSE(secrets::parse(bad)) << bad;
  }
}

// Another machine's store (say, a copied home folder) does not open here. It is kept aside with
// its salt, where it still opens on the machine that sealed it, and a new store is started.
TEST_F(Secrets, AStoreThatDoesNotOpenHereIsKeptAsideWithItsSalt) {
  const std::string salt(32, 'o');
  const std::string blob = plant_foreign_store(salt);
  token::report_drops_to(ctx.logger);

  ASSERT_TRUE(set("b.com", "two", "2").ok());
  token::report_drops_to(Logger());
  expect_kept_aside_then_stored(blob, salt, "does not open with this machine's key and its salt");
}

// A store that opens here but whose text is not a list this version reads (another version's
// layout after a downgrade, say) still holds the user's keys: it lists nothing, and it is kept
// aside with its salt, byte for byte, before the next write starts a new store.
TEST_F(Secrets, SealedTextThatIsNotAListIsKeptAsideBeforeTheNextWrite) {
  const std::string texts[] = {
      "not json",
      R"({"version":2,"keys":[{"host":"a.com","name":"one","value":"1"}]})",
      R"([{"host":"a.com","name":"one","value":"1"}] {"more":1})",
      "[{\"host\":\"a.com\",\"name\":\"one\",\"value\":\"\xff\"}]",
      // Two lists with a zero byte between them: not one list, even though the first is whole.
      std::string(R"([{"host":"a.com","name":"one","value":"1"}])") + '\0' + R"([{"host":"c.com","name":"three","value":"3"}])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(home.support());
    ASSERT_TRUE(token::write_sealed(home.support(), "secrets.enc", "secrets.salt", text));
    const std::string blob = read_bytes(home.support() / "secrets.enc");
    const std::string salt = read_bytes(home.support() / "secrets.salt");
    token::report_drops_to(ctx.logger);
    const auto logged_before = log_lines().size();

    EXPECT_TRUE(secrets::load_all().empty());
    ASSERT_TRUE(set("b.com", "two", "2").ok());
    token::report_drops_to(Logger());
    expect_kept_aside_then_stored(blob, salt, "its text is not a list of keys this version reads", logged_before);
  }
}

// A store that is there but cannot be read (here: what root cannot read either) may hold keys that
// a write would lose: setting or removing any key is refused with the reason, and both files stay
// exactly as they were. Listing the keys is refused with the same reason.
TEST_F(Secrets, AStoreThatCannotBeReadIsNeverRewritten) {
  const auto enc = home.support() / "secrets.enc";
  const auto salt = home.support() / "secrets.salt";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"a FIFO at the store's name", [&] {
         std::filesystem::remove(enc);
         ASSERT_EQ(::mkfifo(enc.c_str(), 0600), 0);
       }, "secrets.enc: not a regular file"},
      {"a FIFO at the salt's name", [&] {
         std::filesystem::remove(salt);
         ASSERT_EQ(::mkfifo(salt.c_str(), 0600), 0);
       }, "secrets.salt: not a regular file"},
      {"a folder at the salt's name", [&] {
         std::filesystem::remove(salt);
         std::filesystem::create_directory(salt);
       }, "secrets.salt: a folder stands at its name"},
      {"a store larger than any the program writes", [&] {
         ASSERT_EQ(::truncate(enc.c_str(), static_cast<off_t>(kWholeFileMaxBytes) + 1), 0);
       }, "secrets.enc: larger than 268435456 bytes"},
  };
  // Type, identity, size, time and (for a small regular file) the bytes.
  auto snapshot = [](const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
    std::string out = std::to_string(st.st_mode) + "/" + std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) +
                      "/" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode) && st.st_size < 4096) out += "/" + read_bytes(path);
    return out;
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(enc);
    std::filesystem::remove_all(salt);
    ASSERT_TRUE(set("a.com", "kept", "1").ok()) << c.what;
    c.plant();
    const auto enc_before = snapshot(enc), salt_before = snapshot(salt);
    const auto seen = log_lines().size();
    const std::string refusal = std::string("the key store cannot be read (") + c.reason + ")";

    auto added = set("b.com", "new", "2");
    ASSERT_FALSE(added.ok()) << c.what;
    EXPECT_EQ(added.error(), refusal) << c.what;
    for (const char* name : {"other", "kept"}) {
      auto removed = cmd_secret_delete(ctx, "a.com", name);
      ASSERT_FALSE(removed.ok()) << c.what << " " << name;
      EXPECT_EQ(removed.error(), refusal) << c.what;
    }
    EXPECT_EQ(snapshot(enc), enc_before) << c.what;
    EXPECT_EQ(snapshot(salt), salt_before) << c.what;
    EXPECT_TRUE(secrets::load_all().empty()) << c.what;
    // The keys page must not say that no key is stored while they are all on disk.
    EXPECT_EQ(listing(), refusal) << c.what;

    auto lines = log_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
              (std::vector<std::string>{"secrets: could not store new for b.com: " + refusal,
                                        "secrets: could not remove other for a.com: " + refusal,
                                        "secrets: could not remove kept for a.com: " + refusal,
                                        "secrets: could not list the keys: " + refusal}))
        << c.what;
  }
}

// A store that does not open here stays where it is when its folder is read-only, so what it holds
// is unknown: the keys page says why rather than listing none.
TEST_F(Secrets, AStoreThatDoesNotOpenAndCannotBeMovedAsideIsNotListedAsEmpty) {
  const std::string blob = plant_foreign_store(std::string(32, 'o'));
  EXPECT_EQ(in_read_only_folder(home.path(), home.support(), [&] { return listing(); }),
            "the key store cannot be read (secrets.enc: does not open with this machine's key and its salt, and it "
            "could not be moved aside (Permission denied))");
  EXPECT_EQ(read_bytes(home.support() / "secrets.enc"), blob);
}

TEST_F(Secrets, WithoutHomeNothingIsStoredAndTheSetSaysSo) {
  NoHome none;
  auto added = set("a.com", "one", "1");
  EXPECT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "the key store could not be written (HOME is not set, so there is no folder to keep it in)");
  EXPECT_TRUE(secrets::load_all().empty());
  EXPECT_TRUE(cmd_secret_delete(ctx, "a.com", "one").ok());
}

// A store that cannot be written: the set and the delete are rejected with the reason (the key
// prompt shows it), and what the disk still holds stays listed and handed out.
TEST_F(Secrets, AWriteThatFailsIsNeverReportedAsStoredOrRemoved) {
  struct Case {
    Failing how;
    const char* refusal;
    const char* delete_line;  // the log line of the refused delete
  } cases[] = {
      {Failing::folder_is_a_file, "the key store cannot be read (secrets.enc: Not a directory)",
       "secrets: could not remove kept for a.com: "},
      {Failing::zero_file_size, "the key store could not be written (secrets.enc: File too large)",
       "secrets: could not remove kept for a.com, it is still stored: "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home.support() / "secrets.enc");
    ASSERT_TRUE(set("a.com", "kept", "1").ok()) << failing_name(c.how);
    std::size_t seen = log_lines().size();
    {
      FailingWrites failing(c.how, home.support());
      auto added = set("b.com", "new", "2");
      ASSERT_FALSE(added.ok()) << failing_name(c.how);
      EXPECT_EQ(added.error(), c.refusal);
      auto removed = cmd_secret_delete(ctx, "a.com", "kept");
      ASSERT_FALSE(removed.ok()) << failing_name(c.how);
      EXPECT_EQ(removed.error(), c.refusal);
    }
    EXPECT_EQ(secrets::load_all(), (std::vector<StoredSecret>{{"a.com", "kept", "1"}})) << failing_name(c.how);
    EXPECT_EQ(secrets::for_host("a.com").value().size(), 1u);
    EXPECT_EQ(cmd_secret_list(ctx).value().dump(), R"([{"host":"a.com","name":"kept"}])");

    auto lines = log_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
              (std::vector<std::string>{std::string("secrets: could not store new for b.com: ") + c.refusal,
                                        c.delete_line + std::string(c.refusal)}))
        << failing_name(c.how);
  }
}

TEST_F(Secrets, OverlappingSetsLoseNothing) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) writers.emplace_back([this, i] { EXPECT_TRUE(set("a.com", "k" + std::to_string(i), "v").ok()); });
  for (auto& t : writers) t.join();
  EXPECT_EQ(secrets::load_all().size(), 8u);
}
