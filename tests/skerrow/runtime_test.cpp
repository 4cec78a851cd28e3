// Runtime construction, sealing against declared requirements, and the digest.
#include "skerrow/runtime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "skerrow/wire.h"
#include "wasm_fixture.h"

namespace skerrow {
namespace {

using testing::bytes_of;
using testing::fixture;

// Frames a body as the id byte, the body's length as a varint, then the body. The length comes
// first, so the body must be complete before this is called: id 0 with a two-byte body gives 0, 2
// and the two bytes.
void section(Bytes& out, std::uint8_t id, const Bytes& body) {
  out.push_back(id);
  wire::Writer(out).varint(body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Returns the section's body alone, a length-prefixed name and the payload; module_with adds the
// id and the outer length.
Bytes custom(std::string_view name, const Bytes& payload) {
  Bytes body;
  wire::Writer(body).text(name);
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

// A binary module importing the given "skerrow" functions with their real signatures (or, for
// an unknown name, [] -> []), with optional custom sections placed before the imports.
Bytes module_with(const std::vector<std::string>& imports, const std::vector<Bytes>& customs = {},
                  bool wrong_signature = false) {
  // Function types in binary form: 0x60, the parameter count and types, then the result count and
  // types. So {0x60, 1, i32, 1, i64} takes one i32 and returns one i64. The wrong-signature switch
  // gives [] -> [] whatever the name.
  auto sig_of = [&](const std::string& n) -> Bytes {
    const std::uint8_t i32 = 0x7f, i64 = 0x7e;
    if (wrong_signature) return {0x60, 0, 0};
    if (n == "llm_open") return {0x60, 2, i32, i32, 1, i32};
    if (n == "llm_next") return {0x60, 1, i32, 1, i64};
    if (n == "emit") return {0x60, 2, i32, i32, 0};
    if (n == "seed") return {0x60, 0, 1, i64};
    if (n == "fetch" || n == "delegate" || n == "price" || n == "invoke" || n == "log")
      return {0x60, 2, i32, i32, 1, i64};
    return {0x60, 0, 0};
  };
  Bytes out = {0, 'a', 's', 'm', 1, 0, 0, 0};
  for (const Bytes& c : customs) section(out, 0, c);
  Bytes types, imps;
  // Both vectors open with their entry count. One type is written per import, even if two are
  // equal, so import i can simply refer to type i.
  wire::Writer(types).varint(imports.size());
  wire::Writer(imps).varint(imports.size());
  for (std::size_t i = 0; i < imports.size(); ++i) {
    Bytes t = sig_of(imports[i]);
    types.insert(types.end(), t.begin(), t.end());
    wire::Writer w(imps);
    w.text("skerrow");
    w.text(imports[i]);
    // Kind 0 marks a function import, and the varint after it is its type index. The writer
    // appends to this same vector, so the byte lands between the name and the index.
    imps.push_back(0);
    w.varint(i);
  }
  // The format requires the type section before the import section, since imports refer to types
  // by index.
  section(out, 1, types);
  section(out, 2, imps);
  return out;
}

// Edits a default Requirements, which declares no fetches, no model calls and no seed, so a test
// names just what it wants to allow.
Bytes requirements(auto&& edit) {
  Requirements r;
  edit(r);
  return custom("skerrow.requirements", wire::encode(r));
}

std::shared_ptr<Runtime> runtime() {
  auto rt = Runtime::with_config({.pool_slots = 4, .max_memory_bytes = 1 << 20});
  EXPECT_TRUE(rt);
  return rt.value();
}

// The first case breaks both limits yet reports the slots, which fixes the order of the checks.
// The upper bound is inclusive: 2^32 bytes is accepted and one byte more is refused.
TEST(Runtime, ConfigurationIsCheckedInOrder) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t slots;
    const char* error;  // empty: accepted
  };
  for (const Case& c : {Case{0, 0, "pool_slots must be > 0"}, Case{0, 1, "max_memory_bytes must be > 0"},
                        Case{4'294'967'297ULL, 1, "max_memory_bytes exceeds the wasm32 address space"},
                        Case{4'294'967'296ULL, 1, ""}}) {
    auto rt = Runtime::with_config({.pool_slots = c.slots, .max_memory_bytes = c.bytes});
    if (*c.error) {
      ASSERT_FALSE(rt);
      EXPECT_EQ(rt.error().kind(), SkerrowError::Kind::InvalidRuntimeConfig);
      EXPECT_EQ(rt.error().text(), c.error);
    } else {
      EXPECT_TRUE(rt);
    }
  }
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  // The defaults used when no configuration is given; the memory limit is 32 MiB, or 512 wasm
  // pages of 64 KiB.
  EXPECT_EQ(rt.value()->config().pool_slots, 1024u);
  EXPECT_EQ(rt.value()->config().max_memory_bytes, 33'554'432u);
}

TEST(Runtime, SealingChecksImportsAgainstTheFirstRequirementsSection) {
  auto rt = runtime();
  auto none = [](Requirements&) {};
  struct Case {
    const char* what;
    Bytes module;
    const char* error;  // empty: seals
  };
  // Without a requirements section the imports go unchecked. With several, the first decides,
  // whether it is stricter or looser than the next. Importing llm_next alone is reported under
  // llm_open, since one declaration covers model calls. The seed and log case names seed, the
  // earlier import.
  const std::vector<Case> cases = {
      {"no requirements", module_with({"fetch", "log", "seed"}), ""},
      {"llm_next alone", module_with({"llm_next"}, {requirements(none)}),
       "imports skerrow.llm_open but declares no model calls"},
      {"first of two sections",
       module_with({"fetch"}, {requirements(none), requirements([](Requirements& r) { r.fetches = 1; })}),
       "imports skerrow.fetch but declares no fetches"},
      {"second of two ignored",
       module_with({"fetch"}, {requirements([](Requirements& r) { r.fetches = 1; }), requirements(none)}), ""},
      {"trailing bytes",
       [&] {
         // The extra byte goes in before the section is framed, so the section's length includes
         // it and the module stays well formed; the decoder has to tolerate the leftover.
         Bytes c = requirements([](Requirements& r) { r.reads_seed = true; });
         c.push_back(0xff);
         return module_with({"seed"}, {c});
       }(),
       ""},
      {"price and emit", module_with({"price", "emit"}, {requirements(none)}), ""},
      {"import order", module_with({"seed", "log"}, {requirements(none)}),
       "imports skerrow.seed but declares it does not read one"},
      {"undecodable", module_with({}, {custom("skerrow.requirements", {0x05})}),
       "requirements section does not decode"},
  };
  for (const Case& c : cases) {
    auto sealed = rt->seal(c.module);
    if (*c.error) {
      ASSERT_FALSE(sealed) << c.what;
      EXPECT_EQ(sealed.error().kind(), SkerrowError::Kind::RequirementsContradict) << c.what;
      EXPECT_EQ(sealed.error().text(), c.error) << c.what;
    } else {
      // The streamed text is evaluated just when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(sealed) << c.what << ": " << sealed.error().to_string();
    }
  }
}

TEST(Runtime, SealingRejectsUnknownImportsWrongSignaturesAndMalformedModules) {
  auto rt = runtime();
  // unbalanced_end.wasm once aborted the process inside wabt's IR reader; huge_data_count.wasm
  // made its interpreter reader ask for 156 GB.
  const Bytes unbalanced = fixture("unbalanced_end.wasm");
  const Bytes huge_count = fixture("huge_data_count.wasm");
  // An empty fixture could be refused as well and let the loop pass without testing the intended
  // bytes.
  ASSERT_FALSE(unbalanced.empty());
  ASSERT_FALSE(huge_count.empty());
  // Covers an unknown import, a known import with the wrong type, unfinished text, and a type
  // section that claims 9 bytes with none following. They must be reported as Engine errors, not
  // as RequirementsContradict.
  for (const Bytes& m : {module_with({"sleep"}), module_with({"fetch"}, {}, true), bytes_of("(module"),
                         Bytes{0, 'a', 's', 'm', 1, 0, 0, 0, 1, 9}, unbalanced, huge_count}) {
    auto sealed = rt->seal(m);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), SkerrowError::Kind::Engine) << sealed.error().to_string();
  }
}

TEST(Runtime, SealingRefusesMalformedCustomSectionsButNotTheirContents) {
  auto rt = runtime();
  const Bytes header = {0, 'a', 's', 'm', 1, 0, 0, 0};
  auto with_section = [&](const Bytes& body) {
    Bytes out = header;
    section(out, 0, body);
    return out;
  };
  struct Case {
    const char* name;
    Bytes module;
  };
  // A zero-length section has no room even for the name's length, and the second case claims 5
  // name bytes where 2 exist. The last spells zero in six bytes, while a 32-bit length may take at
  // most five.
  for (const Case& c : {
           Case{"no name", Bytes{0, 'a', 's', 'm', 1, 0, 0, 0, 0, 0}},
           Case{"name past the section", with_section({5, 'a', 'b'})},
           Case{"name not UTF-8", with_section({2, 0xc0, 0x80})},  // an overlong encoding of NUL
           Case{"overlong name length", with_section({0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
       }) {
    auto sealed = rt->seal(c.module);
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_EQ(sealed.error().kind(), SkerrowError::Kind::Engine) << c.name;
    // Checking the text as well as the kind keeps a module refused for some unrelated reason from
    // passing here.
    EXPECT_NE(sealed.error().to_string().find("custom section"), std::string::npos) << sealed.error().to_string();
  }
  // Well-formed names with contents no reader would expect: a "name" section of junk, an empty
  // name, a name in another script.
  const Bytes junk = {0xff, 0x00, 0x7f, 0x80};
  Bytes odd = module_with({"emit"}, {custom("name", junk), custom("", {}), custom("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x8d", junk)});
  auto sealed = rt->seal(odd);
  EXPECT_TRUE(sealed) << sealed.error().to_string();
}

TEST(Runtime, DigestIsTakenOverTheBytesAsGiven) {
  EXPECT_EQ(artifact_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto rt = runtime();
  auto text = rt->seal(bytes_of("(module (func (export \"f\")))"));
  // The same module as the text above in binary form: one [] -> [] type, one function using it,
  // its export as "f" and an empty body.
  auto binary = rt->seal(Bytes{0, 'a', 's', 'm', 1, 0, 0, 0, 1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0,
                               7, 5, 1, 1, 'f', 0, 0, 10, 4, 1, 2, 0, 0x0b});
  ASSERT_TRUE(text);
  ASSERT_TRUE(binary) << binary.error().to_string();
  // The digest covers the input, not the module it parses to, so equivalent text and binary forms
  // must differ.
  EXPECT_NE(text->digest, binary->digest);
  EXPECT_EQ(text->digest.size(), 64u);
}

TEST(Runtime, EpochAdvancesOnlyWhileACastIsActive) {
  auto rt = runtime();
  const auto idle = rt->engine().epoch();
  // Held in an optional so that the activity can be ended in mid-test by reset() while the runtime
  // lives on.
  std::optional<Runtime::Activity> active(std::in_place, *rt);
  const auto start = std::chrono::steady_clock::now();
  // Waits for three ticks; the five-second limit turns a stopped ticker into a failed check
  // instead of a hang.
  while (rt->engine().epoch() < idle + 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(rt->engine().epoch(), idle + 3);
  active.reset();
  // The ticker may still finish the tick it was sleeping in when the cast left, late on a busy
  // machine; wait for the counter to settle, then it must stay put.
  auto stopped = rt->engine().epoch();
  // Settled means two readings 100 ms apart agree. Fifty rounds cap the wait at about 5 s, and a
  // counter still moving after that is left for the final comparison to catch.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = rt->engine().epoch();
    if (now == stopped) break;
    stopped = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rt->engine().epoch(), stopped);
}

}  // namespace
}  // namespace skerrow
