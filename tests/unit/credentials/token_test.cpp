/*
 * Checks how the session token is loaded, saved and cleared across the memory cache, the sealed
 * file with its salt, and an older keychain entry that is moved into the file once. The fixture
 * joins a temporary directory with an in-memory keychain, and replacing the cache stands for a new
 * process. Keychain call counts and the marker file show which of these places a load went to. The
 * last test leaves the fake aside and asks the Secret Service keychain with no session bus to
 * reach.
 */
#include "credentials/token.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "file_bytes.h"
#include "platform/keychain.h"
#include "credentials/sealed.h"
#include "temp_home.h"

namespace {

// An in-memory keychain that counts how often it is asked. `gate`, when set, holds the read
// until released, to let a test act while a first load is under way.
class FakeKeychain : public platform::Keychain {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  int reads = 0;
  int deletes = 0;
  bool gate = false;

  std::optional<std::string> read_password(const std::string& service, const std::string& account) override {
    std::unique_lock lock(mu_);
    ++reads;
    // Never reset, so wait_until_reading also returns when the read began before it was called.
    reading_ = true;
    cv_.notify_all();
    // Waiting releases the mutex, which lets open_gate take it while a read is held. With the gate
    // down this passes at once.
    cv_.wait(lock, [&] { return !gate; });
    auto it = items.find({service, account});
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void delete_password(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    // Counts calls, even those that find nothing to erase, so a count of 0 proves that no deletion
    // was tried.
    ++deletes;
    items.erase({service, account});
  }
  void wait_until_reading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_; });
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    gate = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
};

class Token : public ::testing::Test {
 protected:
  TempHome home;
  // Shared with the Platform below, so that the test can go on reading the counters and changing
  // the items.
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  Platform os{keychain};
  std::filesystem::path dir = home.support();

  std::unique_ptr<TokenCache> cache = std::make_unique<TokenCache>();

  // A new process: the cache starts over, the files stay.
  void restart() { cache = std::make_unique<TokenCache>(); }
  void put_keychain_item(const std::string& password) {
    keychain->items[{"app.tolvane.desktop", "session"}] = password;
  }
};

}  // namespace

TEST_F(Token, FirstStartWithoutAnythingMarksTheMoveAndNeverAsksAgain) {
  EXPECT_FALSE(token::load(*cache, os));
  EXPECT_EQ(read_bytes(dir / ".kc-migration-done"), "1");
  EXPECT_EQ(keychain->reads, 1);

  // The marker serves as a probe: a load that went past the cache would put it back. This shows
  // that "no token" is cached as well.
  std::filesystem::remove(dir / ".kc-migration-done");
  EXPECT_FALSE(token::load(*cache, os));  // cached: the disk is not read again
  EXPECT_FALSE(std::filesystem::exists(dir / ".kc-migration-done"));

  write_bytes(dir / ".kc-migration-done", "1");
  restart();
  EXPECT_FALSE(token::load(*cache, os));
  // The new cache knows nothing, so it is the marker that keeps the count at 1.
  EXPECT_EQ(keychain->reads, 1);
}

TEST_F(Token, KeychainEntryIsSealedThenDeleted) {
  put_keychain_item("old-token");
  EXPECT_EQ(token::load(*cache, os), "old-token");
  EXPECT_EQ(keychain->deletes, 1);
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_EQ(read_bytes(dir / "session.salt").size(), 32u);
  // Reads the file directly, so the check does not depend on the cache. The keychain entry may go
  // only once the token is sealed, or a failed write would lose it.
  auto sealed = token::read_sealed(dir, "session.enc", "session.salt");
  EXPECT_EQ(sealed.plaintext, "old-token");

  restart();
  EXPECT_EQ(token::load(*cache, os), "old-token");  // now from the sealed file
  EXPECT_EQ(keychain->reads, 1);
}

TEST_F(Token, KeychainEntryStaysWhenSealingFails) {
  put_keychain_item("old-token");
  // A directory under the salt's name makes writing that file fail.
  std::filesystem::create_directories(dir / "session.salt");  // the salt cannot be written
  EXPECT_FALSE(token::load(*cache, os));
  // The marker is written even though the move failed, so the next start does not ask the keychain
  // again. The entry itself is kept.
  EXPECT_EQ(read_bytes(dir / ".kc-migration-done"), "1");
  EXPECT_EQ(keychain->deletes, 0);
  EXPECT_EQ(keychain->items.size(), 1u);

  restart();
  EXPECT_FALSE(token::load(*cache, os));
  EXPECT_EQ(keychain->reads, 1);
}

TEST_F(Token, EmptyKeychainPasswordGivesNoToken) {
  put_keychain_item("");
  EXPECT_FALSE(token::load(*cache, os));
  EXPECT_FALSE(std::filesystem::exists(dir / "session.enc"));
  EXPECT_EQ(keychain->deletes, 0);
}

TEST_F(Token, ForeignSessionFileIsRemovedAtFirstLoad) {
  write_bytes(dir / ".kc-migration-done", "1");
  std::string salt(32, 's');
  write_bytes(dir / "session.salt", salt);
  token::MachineId other{};
  other.fill(0xEE);
  // The salt matches the one on disk, which leaves the machine id as the reason why the file
  // cannot be opened here.
  write_bytes(dir / "session.enc", token::seal(other, salt, token::Nonce{}, "stolen"));
  EXPECT_FALSE(token::load(*cache, os));
  EXPECT_FALSE(std::filesystem::exists(dir / "session.enc"));
  EXPECT_TRUE(std::filesystem::exists(dir / "session.salt"));
  EXPECT_EQ(keychain->reads, 0);
}

TEST_F(Token, UnusableSessionPlaintextFallsThroughToTheKeychainMove) {
  // Empty and non-UTF-8 plaintexts are no token; the file itself stays.
  for (const std::string& plain : {std::string(), std::string("\xff\xfe")}) {
    // Each round has to undo the one before: the load cached a token, deleted the keychain entry
    // and wrote the marker. The byte 0xFF never occurs in valid UTF-8.
    restart();
    ASSERT_TRUE(token::write_sealed(dir, "session.enc", "session.salt", plain));
    put_keychain_item("from-keychain");
    std::filesystem::remove(dir / ".kc-migration-done");
    EXPECT_EQ(token::load(*cache, os), "from-keychain");
  }
}

TEST_F(Token, SaveAndClear) {
  write_bytes(dir / ".kc-migration-done", "1");
  ASSERT_TRUE(token::save(*cache, "abc"));
  EXPECT_EQ(token::load(*cache, os), "abc");
  // The load above was answered by the cache; after the restart the same token has to come from
  // the sealed file.
  restart();
  EXPECT_EQ(token::load(*cache, os), "abc");

  EXPECT_TRUE(token::clear(*cache));
  EXPECT_FALSE(std::filesystem::exists(dir / "session.enc"));
  EXPECT_TRUE(std::filesystem::exists(dir / "session.salt"));
  // A file written behind the cache's back is not read: the cache says signed out.
  ASSERT_TRUE(token::save_session(dir, "sneaky"));
  EXPECT_FALSE(token::load(*cache, os));
  EXPECT_TRUE(token::clear(*cache));  // no file to remove: still fine
  EXPECT_FALSE(token::load(*cache, os));
}

TEST_F(Token, EmptyTokenCountsUntilRestart) {
  write_bytes(dir / ".kc-migration-done", "1");
  ASSERT_TRUE(token::save(*cache, ""));
  // An optional holding "" differs from an empty one: the cache keeps the empty token as saved,
  // but read back from the file it counts as none.
  EXPECT_EQ(token::load(*cache, os), "");
  restart();
  EXPECT_FALSE(token::load(*cache, os));
}

TEST_F(Token, WithoutHomeOnlyTheCacheChanges) {
  NoHome none;
  EXPECT_FALSE(token::load(*cache, os));
  EXPECT_EQ(keychain->reads, 0);
  // The result tells whether the token was sealed, not whether it was cached.
  EXPECT_FALSE(token::save(*cache, "mem"));  // cached, but nowhere to seal it
  EXPECT_EQ(token::load(*cache, os), "mem");
  EXPECT_TRUE(token::clear(*cache));
  EXPECT_FALSE(token::load(*cache, os));
}

TEST_F(Token, SignInDuringASlowFirstLoadIsNotUndone) {
  // Set before the loader thread exists, so it needs no lock.
  keychain->gate = true;
  std::optional<std::string> first;
  std::thread loader([&] { first = token::load(*cache, os); });
  keychain->wait_until_reading();
  // The gate opens only after this returns, so save must not wait for the load in progress. The
  // loader then finds no keychain entry and has to return the newer "fresh" instead of storing "no
  // token" over it.
  ASSERT_TRUE(token::save(*cache, "fresh"));
  keychain->open_gate();
  loader.join();
  EXPECT_EQ(first, "fresh");
  EXPECT_EQ(token::load(*cache, os), "fresh");
}

TEST(SecretServiceKeychain, WithoutASessionBusThereIsNothingToAsk) {
  // No bus known: the lookup must answer at once instead of trying to start a bus.
  struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
    explicit SavedEnv(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~SavedEnv() {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  } bus("DBUS_SESSION_BUS_ADDRESS"), runtime("XDG_RUNTIME_DIR");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  // Created only after both variables are changed: a bus can also be found through a socket in the
  // runtime directory, so unsetting the address alone would not be enough.
  auto keychain = platform::make_secret_service_keychain();
  EXPECT_FALSE(keychain->read_password("app.tolvane.desktop", "session"));
  // Has no result to check; it has to return without throwing.
  keychain->delete_password("app.tolvane.desktop", "session");
}
