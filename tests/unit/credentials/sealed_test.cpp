/*
 * Covers the sealing of secrets to one machine, from the bytes of a sealed blob up to the files
 * that hold it. seal and unseal work in memory from a machine id, a salt and a nonce; write_sealed
 * and read_sealed add the sealed file and its salt file in the support folder, and write_atomic
 * puts a file in place. Much of the code concerns files that do not open: read_sealed tells a
 * missing file, an unopenable one and an unreadable one apart, and its last argument decides
 * whether an unopenable one is removed or kept aside. Tests that touch the support folder hold a
 * TempHome, whose support() gives the folder they work in.
 */
#include "credentials/sealed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "file_bytes.h"
#include "skerrow/receipt.h"
#include "temp_home.h"

using namespace token;

namespace {

// The two ids differ only in their first and last bytes, so a key made from just the middle of the
// id would fail the other-machine case.
const MachineId machine_a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const MachineId machine_b = {16, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1};
const Nonce nonce_1 = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const Nonce nonce_2 = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
const std::string salt(32, 's');

}  // namespace

TEST(Seal, LayoutAndRoundTrip) {
  for (std::string plain : {std::string(), std::string("token-123"), std::string(1000, '\0')}) {
    auto a = seal(machine_a, salt, nonce_1, plain);
    auto b = seal(machine_a, salt, nonce_2, plain);
    // The 32 extra bytes are 4 of magic, 12 of nonce and 16 of tag, so the 9 bytes of token-123
    // become 41 and an empty text becomes 32.
    ASSERT_EQ(a.size(), plain.size() + 32);
    EXPECT_EQ(a.substr(0, 4), "TVN1");
    EXPECT_EQ(a.substr(4, 12), std::string(12, '\1'));
    EXPECT_NE(a, b);  // a fresh nonce changes the whole file
    EXPECT_EQ(unseal(machine_a, salt, a), plain);
    EXPECT_EQ(unseal(machine_a, salt, b), plain);
  }
}

TEST(Seal, KnownAnswerFixesTheFileFormat) {
  // Computed independently (Python cryptography: HKDF-SHA256 with the info label, then
  // ChaCha20Poly1305(key).encrypt(nonce, b"hi", b"TVN1")), so another build reads our files.
  const std::string expected_hex = "54564e31010101010101010101010101f6406f55e9d0436fbccdd63fae7bab18b852";
  // Two bytes of text give a 34-byte blob. Any change to the magic, the key derivation or the
  // order of the parts breaks this comparison, and with it the reading of files already sealed.
  auto sealed = seal(machine_a, salt, nonce_1, "hi");
  EXPECT_EQ(skerrow::hex_lower({reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()}), expected_hex);
}

TEST(Unseal, EveryDamagedOrForeignBlobYieldsNothing) {
  auto good = seal(machine_a, salt, nonce_1, "secret");
  std::string flipped_last = good;
  flipped_last.back() ^= 0x01;
  std::string flipped_body = good;
  // The first 16 bytes are magic and nonce, so index 17 is the second byte of the encrypted text.
  // The last byte, flipped above, belongs to the tag.
  flipped_body[17] ^= 0x80;
  // Machine and salt are part of the case so that an undamaged blob can also be tried with the
  // wrong key.
  struct Case {
    const char* what;
    MachineId machine;
    std::string salt;
    std::string blob;
  } cases[] = {
      {"3 bytes", machine_a, salt, "TVN"},
      {"magic differs in last letter", machine_a, salt, "TVN2" + good.substr(4)},
      {"16 bytes with the right magic", machine_a, salt, good.substr(0, 16)},
      {"31 bytes: tag cut short", machine_a, salt, good.substr(0, 31)},
      {"last byte flipped", machine_a, salt, flipped_last},
      {"ciphertext byte flipped", machine_a, salt, flipped_body},
      {"other machine", machine_b, salt, good},
      {"other salt", machine_a, std::string(32, 't'), good},
      {"empty", machine_a, salt, ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(unseal(c.machine, c.salt, c.blob)) << c.what;
}

TEST(MachineId, ParsesMachineIdFileAndRejectsAnythingElse) {
  auto id = parse_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x3d);
  EXPECT_EQ((*id)[15], 0xa4);
  EXPECT_EQ(parse_machine_id("3D1219C7C4C5404AAA1F6D2A48ADFDA4"), id);
  // Refused are no digits at all, 31 digits, 33 digits, and 32 characters ending in two that are
  // not hexadecimal. One newline after 32 digits was accepted above.
  for (const char* bad : {"", "\n", "3d1219c7c4c5404aaa1f6d2a48adfda", "3d1219c7c4c5404aaa1f6d2a48adfda4a",
                          "3d1219c7c4c5404aaa1f6d2a48adfdzz"}) {
    EXPECT_FALSE(parse_machine_id(bad)) << bad;
  }
  EXPECT_EQ(machine_id(), machine_id());  // stable within one machine
}

TEST(SupportDir, NeedsHome) {
  {
    // The inner block ends the life of this object before TempHome is made, so the two do not
    // overlap.
    NoHome none;
    EXPECT_FALSE(app_support_dir());
  }
  TempHome home;
  EXPECT_EQ(app_support_dir(), home.support());
}

TEST(WriteAtomic, ReplacesWithOwnerOnlyFileAndLeavesNoTemporary) {
  TempHome home;
  auto path = home.support() / "nested" / "session.enc";
  // write_atomic returns an error value, so false is success. The first call also has to make the
  // missing nested folder.
  ASSERT_FALSE(write_atomic(path, "one"));
  ASSERT_FALSE(write_atomic(path, "two"));
  EXPECT_EQ(read_bytes(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder made for credentials is the owner's alone";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().filename(), "session.enc");

  EXPECT_EQ(temp_prefix_for("/x/session.enc"), ".tmp-session.enc-");
  // A file name that is not valid UTF-8 is not copied into the prefix; a plain t takes its place.
  EXPECT_EQ(temp_prefix_for(std::string("/x/bad\xff")), ".tmp-t-");
}

TEST(WriteAtomic, FollowsNoLinkPlantedAtATemporaryName) {
  TempHome home;
  auto dir = home.support();
  auto victim = home.path() / "victim";
  write_bytes(victim, "keep me");
  std::filesystem::create_directories(dir);
  // The names a predictable scheme would use next, each a link to the victim.
  for (const auto& name : {".tmp-secrets.enc-" + std::to_string(::getpid()), std::string(".tmp-secrets.enc-XXXXXX")})
    std::filesystem::create_symlink(victim, dir / name);
  ASSERT_FALSE(write_atomic(dir / "secrets.enc", "sealed bytes"));
  // Unchanged bytes show that the write went through neither planted link. The next check shows
  // that no link was moved to the final name either.
  EXPECT_EQ(read_bytes(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "secrets.enc"));
  EXPECT_EQ(read_bytes(dir / "secrets.enc"), "sealed bytes");
}

TEST(WriteAtomic, ReportsAFolderThatCannotBeMade) {
  TempHome home;
  // A regular file stands where the parent folder would go, so making the folder must fail, and
  // the error comes back as a true value.
  write_bytes(home.path() / "blocker", "file, not folder");
  EXPECT_TRUE(write_atomic(home.path() / "blocker" / "session.enc", "x"));
}

TEST(ReadSealed, ADroppedFileIsLoggedByNameAndReasonWithoutContent) {
  TempHome home;
  auto dir = home.support();
  Logger log;
  // Copies of a Logger share their lines, so drops reported through the one handed over here can
  // be read back from log.
  report_drops_to(log);
  ASSERT_TRUE(write_sealed(dir, "secrets.enc", "secrets.salt", "top-secret-value"));
  auto blob = read_bytes(dir / "secrets.enc");
  // Changing the last byte damages the tag, so the file has its full length but fails to open. The
  // session.enc written below has only 4 bytes and is dropped for its length instead.
  blob.back() ^= 1;
  write_bytes(dir / "secrets.enc", blob);
  EXPECT_EQ(read_sealed(dir, "secrets.enc", "secrets.salt").status, SealedStatus::dropped);
  write_bytes(dir / "session.enc", "TVN1");
  write_bytes(dir / "session.salt", std::string(32, 's'));
  EXPECT_EQ(read_sealed(dir, "session.enc", "session.salt").status, SealedStatus::dropped);
  // Hands over a fresh logger so that later drops in this process do not land in this test's
  // lines.
  report_drops_to(Logger());
  std::vector<std::string> lines;
  // The first 9 characters are the time of day and a space. Comparing the whole remainder proves
  // that the secret text is not in the log.
  for (const auto& line : log.dump()) lines.push_back(line.substr(9));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "sealed file: removed secrets.enc (does not open with this machine's key and its salt)",
                       "sealed file: removed session.enc (shorter than a sealed file)"}));
}

// Members are initialised in the order they are declared, so home must come first: dir is taken
// from it, and both file paths from dir.
class SealedFiles : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path dir = home.support();
  std::filesystem::path enc = dir / "secrets.enc";
  std::filesystem::path salt_file = dir / "secrets.salt";

  // Leaves out the last argument, and with that default an unopenable file is removed.
  SealedRead read() { return read_sealed(dir, "secrets.enc", "secrets.salt"); }
};

TEST_F(SealedFiles, WriteThenReadMakesSaltOnceAndReusesIt) {
  ASSERT_TRUE(write_sealed(dir, "secrets.enc", "secrets.salt", "[1]"));
  auto first_salt = read_bytes(salt_file);
  EXPECT_EQ(first_salt.size(), 32u);
  ASSERT_TRUE(write_sealed(dir, "secrets.enc", "secrets.salt", "[2]"));
  // The salt must survive a second write; only the sealed file is replaced.
  EXPECT_EQ(read_bytes(salt_file), first_salt);
  auto got = read();
  EXPECT_EQ(got.status, SealedStatus::plaintext);
  EXPECT_EQ(got.plaintext, "[2]");
}

TEST_F(SealedFiles, MissingFilesReadAsNoFileAndAreLeftAlone) {
  EXPECT_EQ(read().status, SealedStatus::no_file);
  // This blob was sealed on this very machine, and its salt may yet turn up, so the default mode
  // leaves it in place.
  write_bytes(enc, seal(machine_id(), salt, nonce_1, "x"));
  EXPECT_EQ(read().status, SealedStatus::no_file);  // sealed file without its salt
  EXPECT_TRUE(std::filesystem::exists(enc));
}

TEST_F(SealedFiles, UnopenableFileIsDroppedAndItsSaltKept) {
  for (const std::string& blob : {seal(machine_b, salt, nonce_1, "foreign"), std::string(), std::string("TVN1junk")}) {
    // Both files are written again for each blob, because the read before has removed the sealed
    // one.
    write_bytes(salt_file, salt);
    write_bytes(enc, blob);
    EXPECT_EQ(read().status, SealedStatus::dropped);
    EXPECT_FALSE(std::filesystem::exists(enc));
    EXPECT_EQ(read_bytes(salt_file), salt);
  }
}

// Kept aside, a sealed file and its salt can still be opened where they were sealed.
TEST_F(SealedFiles, UnopenableFileKeptAsideTogetherWithItsSalt) {
  // Without its salt, a sealed file counts as dropped and is moved aside here, whereas the default
  // mode reports no_file and leaves it alone.
  struct Case {
    const char* what;
    std::string blob;
    bool with_salt;
  };
  const Case cases[] = {
      {"sealed on another machine", seal(machine_b, salt, nonce_1, "foreign"), true},
      {"empty", std::string(), true},
      {"not sealed", std::string("TVN1junk"), true},
      {"sealed here without its salt", seal(machine_id(), salt, nonce_1, "x"), false},
  };
  for (const auto& c : cases) {
    // Clears what the previous case kept aside, which would otherwise appear in the listing below.
    std::filesystem::remove_all(dir);
    if (c.with_salt) write_bytes(salt_file, salt);
    write_bytes(enc, c.blob);
    EXPECT_EQ(read_sealed(dir, "secrets.enc", "secrets.salt", Unopened::keep_aside).status, SealedStatus::dropped)
        << c.what;
    std::map<std::string, std::string> names;  // what is in the folder now, time stamps cut off
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      auto name = entry.path().filename().string();
      // A name such as secrets.enc.unreadable-1 is entered as secrets.enc. A name without the
      // marker is entered whole, so a file that was not moved would look the same here; the two
      // exists checks at the end rule that out.
      names[name.substr(0, name.find(".unreadable-"))] = read_bytes(entry.path());
    }
    auto expected = c.with_salt ? std::map<std::string, std::string>{{"secrets.enc", c.blob}, {"secrets.salt", salt}}
                                : std::map<std::string, std::string>{{"secrets.enc", c.blob}};
    EXPECT_EQ(names, expected) << c.what;
    EXPECT_FALSE(std::filesystem::exists(enc)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(salt_file)) << c.what;
  }
}

// What cannot be read is not known to be unopenable: it is reported, and neither file is touched,
// whatever becomes of an unopenable one.
TEST_F(SealedFiles, FilesThatCannotBeReadAreReportedAndLeftAlone) {
  std::filesystem::create_directories(dir);
  for (auto unopened : {Unopened::remove, Unopened::keep_aside}) {
    // remove_all is needed for the salt because the first round leaves a folder at its name.
    std::filesystem::remove_all(enc);
    std::filesystem::remove_all(salt_file);
    // A FIFO without a writer would block a plain open for reading, so this read must notice the
    // file type without waiting.
    ASSERT_EQ(::mkfifo(enc.c_str(), 0600), 0);
    write_bytes(salt_file, salt);
    auto got = read_sealed(dir, "secrets.enc", "secrets.salt", unopened);
    EXPECT_EQ(got.status, SealedStatus::unreadable);
    EXPECT_EQ(got.reason, "secrets.enc: not a regular file");

    // Second half: the sealed file is now readable but would not open, and the salt is what cannot
    // be read. The unreadable salt decides the result, so the sealed file must not be dropped.
    std::filesystem::remove(enc);
    write_bytes(enc, seal(machine_b, salt, nonce_1, "foreign"));
    std::filesystem::remove(salt_file);
    std::filesystem::create_directory(salt_file);
    got = read_sealed(dir, "secrets.enc", "secrets.salt", unopened);
    EXPECT_EQ(got.status, SealedStatus::unreadable);
    EXPECT_EQ(got.reason, "secrets.salt: a folder stands at its name");
    // Sealing with the same machine, salt, nonce and text gives the same bytes, so the expected
    // content can simply be made again.
    EXPECT_EQ(read_bytes(enc), seal(machine_b, salt, nonce_1, "foreign"));
    EXPECT_TRUE(std::filesystem::is_directory(salt_file));
  }
}

TEST_F(SealedFiles, SaltOfOtherLengthIsUsedForReadingAndReplacedAtNextWrite) {
  // One byte under and one byte over the 32 of a salt made by write_sealed.
  for (std::size_t length : {31u, 33u}) {
    std::string odd_salt(length, 'q');
    write_bytes(salt_file, odd_salt);
    write_bytes(enc, seal(machine_id(), odd_salt, nonce_1, "old"));
    EXPECT_EQ(read().plaintext, "old");
    ASSERT_TRUE(write_sealed(dir, "secrets.enc", "secrets.salt", "new"));
    auto fresh = read_bytes(salt_file);
    EXPECT_EQ(fresh.size(), 32u);
    // Rules out a new salt made by cutting the 33 bytes down or padding the 31 with the same
    // letter.
    EXPECT_NE(fresh, std::string(32, 'q'));
    EXPECT_EQ(read().plaintext, "new");
  }
}

TEST_F(SealedFiles, WriteFailsWhenTheSaltCannotBeStored) {
  std::filesystem::create_directories(salt_file);  // a folder where the salt file belongs
  EXPECT_FALSE(write_sealed(dir, "secrets.enc", "secrets.salt", "x"));
  // A sealed file stored without its salt could not be opened again, so a failed salt must leave
  // no sealed file behind.
  EXPECT_FALSE(std::filesystem::exists(enc));
}
