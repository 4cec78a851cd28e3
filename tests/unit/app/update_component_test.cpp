// The self-update component's rules on their own: versions, manifests, signatures, packages and
// the replacement of the installed program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/update/manifest.h"
#include "app/update/package.h"
#include "app/update/signature.h"
#include "app/update/updater.h"
#include "app/update/version.h"
#include "file_bytes.h"
#include "result_text.h"
#include "temp_dir.h"
#include "update_signing.h"

using namespace updater;

TEST(UpdateVersion, ComparesByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Numbers compare as numbers, so 0.10.0 is above 0.9.9 and beta.2 below beta.10, where comparing
  // text would reverse both. A pre-release ranks below its release but above the previous version,
  // a numeric part ranks below a word, and build metadata does not count. The result is exactly
  // -1, 0 or 1.
  for (const auto& c : {Case{"0.6.5", "0.6.4", 1}, Case{"0.6.4", "0.6.4", 0}, Case{"0.6.3", "0.6.4", -1},
                        Case{"0.10.0", "0.9.9", 1}, Case{"1.0.0", "0.99.99", 1}, Case{"v0.6.5", "0.6.4", 1},
                        Case{"0.6.5-beta.1", "0.6.4", 1}, Case{"0.6.5-beta.1", "0.6.5", -1},
                        Case{"0.6.5-beta.2", "0.6.5-beta.10", -1}, Case{"0.6.5-alpha", "0.6.5-alpha.1", -1},
                        Case{"0.6.5-1", "0.6.5-alpha", -1}, Case{"0.6.4+build.7", "0.6.4", 0}}) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
  }
  // Each of these breaks one rule: empty, too few or too many parts, a leading zero, a letter, an
  // empty or invalid pre-release, and a number too large even for 64 bits.
  for (const char* bad : {"", "0.6", "0.6.4.1", "01.6.4", "0.6.x", "0.6.4-", "0.6.4-be$ta", "1.2.99999999999999999999"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateManifest, PicksThePlatformEntryOrTheTopLevelPackage) {
  Platform linux{"linux", "x86_64", "tar.gz"};
  struct Case {
    const char* json;
    const char* url;  // nullptr: the manifest is refused
  };
  // The key that includes the package type wins over the shorter one, so u1 is chosen although u2
  // is present too. A platform list without a matching entry is refused, as is a missing version,
  // URL or signature. In the top-level form, "name" can supply the version.
  for (const auto& c : {
           Case{R"({"version":"1.0.0","platforms":{"linux-x86_64-tar.gz":{"url":"u1","signature":"s"},"linux-x86_64":{"url":"u2","signature":"s"}}})", "u1"},
           Case{R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u2","signature":"s"}}})", "u2"},
           Case{R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u3","signature":"s"}}})", nullptr},
           Case{R"({"name":"1.0.0","url":"u4","signature":"s","other":1})", "u4"},
           Case{R"({"version":"1.0.0","url":"u5"})", nullptr},
           Case{R"({"url":"u6","signature":"s"})", nullptr},
           Case{R"([1,2])", nullptr},
           Case{R"({"version":"1.0.0",)", nullptr},
       }) {
    auto parsed = parse_manifest(c.json, linux);
    // Refused cases have to leave the loop here, since there is neither a parsed manifest nor an
    // expected URL to compare.
    if (!c.url) {
      EXPECT_FALSE(parsed) << c.json;
      continue;
    }
    ASSERT_TRUE(parsed) << c.json << ": " << parsed.error();
    EXPECT_EQ(parsed->url, c.url);
    EXPECT_EQ(parsed->version, "1.0.0");
  }
}

TEST(UpdateEndpoint, FillsEachVariableInBothSpellings) {
  Config config;
  // The space shows that values are escaped when filled in: it becomes %20 under both spellings of
  // the variable.
  config.current_version = "0.6.4-rc 1";
  config.endpoint = "https://x/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}?v={{current_version}}&w=%7B%7Bcurrent_version%7D%7D";
  EXPECT_EQ(fill_endpoint(config.endpoint, config), "https://x/linux/x86_64/tar.gz?v=0.6.4-rc%201&w=0.6.4-rc%201");
}

TEST(UpdateSignature, VerifiesBothFormsAndRefusesAnyChange) {
  auto pair = update_signing::generate();
  auto text = update_signing::public_key_text(pair);
  EXPECT_EQ(text.size(), 152u);
  auto parsed = parse_public_key(text);
  ASSERT_TRUE(parsed);
  const auto& key = *parsed;
  const std::string data = "the package bytes";
  auto verify = [&](std::string_view bytes, std::string_view signature) {
    return result_text(verify_signature(key, bytes, signature));
  };

  EXPECT_EQ(verify(data, update_signing::sign(pair, data, true)), "ok");
  EXPECT_EQ(verify(data, update_signing::sign(pair, data, false)), "ok");
  EXPECT_EQ(verify(data + "!", update_signing::sign(pair, data)), "the package signature does not verify");
  // A signature by another key gets its own message, distinct from the one for altered bytes.
  EXPECT_EQ(verify(data, update_signing::sign(update_signing::generate(), data)), "the package was signed with another key");

  // A trusted comment swapped under a valid signature is caught by the global signature.
  auto file = *base64_decode(update_signing::sign(pair, data));
  // 18 is the length of the searched text, so the insertion lands at the first character of the
  // comment. The leading line break ties the match to the start of a line; without it, the end of
  // "untrusted comment: " would match as well.
  auto at = file.find("\ntrusted comment: ") + 18;
  file.insert(at, "x");
  EXPECT_EQ(verify(data, update_signing::base64(file)), "the signature's trusted comment does not verify");
  EXPECT_EQ(verify(data, "not base64!"), "the package signature is malformed");
  EXPECT_FALSE(parse_public_key(""));
  // Dropping four characters removes one whole base64 group and leaves 148, still a multiple of
  // four, so the refusal cannot come from the text's length as base64.
  EXPECT_FALSE(parse_public_key(text.substr(4)));
}

TEST(UpdatePackage, UnpacksBesideTheProgramAndRefusesDamagedOrOversizedPackages) {
  TempDir dir;
  auto program = dir.path / "tolvane";
  write_bytes(program, "old");
  ::chmod(program.c_str(), 0750);
  // Checks the contents and also that the folder holds a single entry, which catches a staged file
  // left behind beside the program.
  auto only_the_old_program = [&] {
    return read_bytes(program) == "old" && std::distance(std::filesystem::directory_iterator(dir.path), {}) == 1;
  };
  std::string noise;
  // A fixed pseudo-random sequence, the same on each run, whose unsigned overflow wraps by
  // definition. Such bytes hardly compress, so cutting the package in half removes a good part of
  // the program itself.
  for (unsigned i = 0, x = 1; i < 100000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  const auto large = update_signing::package(noise);
  // A program far larger than its package: unpacked in pieces, so a cap below it stops the write.
  const std::size_t big = std::size_t{8} << 20;
  const auto zeros = update_signing::package(std::string(big, '\0'));
  struct Case {
    const char* what;
    std::string package;
    std::size_t max_bytes;
    const char* error;
  };
  const Case refused[] = {
      {"no program", update_signing::package("x", "other"), kMaxProgramBytes, "the package holds no program"},
      // Where libarchive notices the cut depends on how much it reads ahead.
      {"cut short", large.substr(0, large.size() / 2), kMaxProgramBytes, "the package is "},
      {"not an archive", "plain bytes", kMaxProgramBytes, "the package is not a gzip-compressed tar: "},
      {"a byte over the cap", zeros, big - 1, "the package's program is too large"},
  };
  for (const auto& c : refused) {
    auto staged = StagedProgram::unpack(program, c.package, c.max_bytes);
    ASSERT_FALSE(staged) << c.what;
    // Searching backwards from position 0 tests for a prefix, because some messages end in details
    // supplied by the library.
    EXPECT_EQ(staged.error().rfind(c.error, 0), 0u) << c.what << ": " << staged.error();
    EXPECT_TRUE(only_the_old_program()) << c.what;
  }

  // The zeros are unpacked with a cap equal to their size, 8,388,608 bytes, which is allowed; one
  // byte less was refused above. The inner block ends the staged program's life without a commit,
  // and that has to delete its file before the folder is checked.
  for (const auto& [package, max_bytes] : {std::pair{large, kMaxProgramBytes}, std::pair{zeros, big}}) {
    {
      auto staged = StagedProgram::unpack(program, package, max_bytes);
      ASSERT_TRUE(staged) << staged.error();
      EXPECT_EQ(read_bytes(program), "old");  // nothing changes before the commit
    }
    EXPECT_TRUE(only_the_old_program());  // an uncommitted file is removed
  }
  auto staged = StagedProgram::unpack(program, zeros, big);
  ASSERT_TRUE(staged);
  EXPECT_EQ(result_text(staged->commit()), "ok");
  EXPECT_EQ(read_bytes(program), std::string(big, '\0'));
  struct stat st {};
  ::stat(program.c_str(), &st);
  // The mask drops the file type and keeps the permission bits. 0750 was set on the old program,
  // so finding it here shows that the replacement took over its mode.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}
