/*
 * Checks the binary envelope for requests, replies and requirements, both byte for byte and by
 * round trip. encode writes a record's fields in a fixed order without names; integers are groups
 * of seven bits, lowest first, text, bytes and lists begin with a length or count, and an optional
 * begins with a tag of 0 or 1. The decode functions must read the same order and give an empty
 * result for malformed input. Some tests alter one byte at a fixed position, so they depend on the
 * field order too.
 */
#include "skerrow/wire.h"

#include <gtest/gtest.h>

namespace skerrow::wire {
namespace {

// Taking int lets numbers and character literals stand side by side in one list.
Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Envelope, WorkedExamples) {
  // 300 is 2 * 128 + 44: the low seven bits with the continuation bit give AC, then 02 follows.
  EXPECT_EQ(encode(Seed{300, 1}), hex({0xAC, 0x02, 0x01}));
  EXPECT_EQ(encode(FetchResponse{200, {}, {}, std::nullopt}), hex({0xC8, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode(Intent{Tier::Best, Effort::Low}), hex({0x02, 0x00}));
  EXPECT_EQ(encode(DelegateRequest{"", "", Intent{Tier::Best, Effort::Low}}),
            hex({0x00, 0x00, 0x01, 0x02, 0x00}));
  // An absent intent is the tag 0 alone; a present one is the tag 1 and two enum positions.
  EXPECT_EQ(encode(DelegateRequest{"", "", std::nullopt}), hex({0x00, 0x00, 0x00}));
  // Empty list, text and bytes are each one zero byte.
  EXPECT_EQ(encode(FetchRequest{}), hex({0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode(FetchResponse{0, {{"a", "b"}}, {7}, 5}),
            hex({0x00, 0x01, 0x01, 'a', 0x01, 'b', 0x01, 0x07, 0x01, 0x05}));
}

TEST(Envelope, EveryRecordRoundTrips) {
  // The repeated key "k" must keep both its values and their order, and 1 << 63 needs the full ten
  // bytes of a varint.
  const FetchRequest fetch{"POST", "https://a.example/x?q=1", {{"k", "v"}, {"k", "w"}}, {0, 255, 10},
                           1ULL << 63};
  EXPECT_EQ(decode_fetch_request(encode(fetch)), fetch);
  const FetchResponse resp{65535, {{"content-type", "text/plain"}}, {1, 2, 3}, 12};
  EXPECT_EQ(decode_fetch_response(encode(resp)), resp);
  const LlmRequest llm{"h\xC3\xA9llo", "sys", 4096, Intent{Tier::Balanced, Effort::High}};
  EXPECT_EQ(decode_llm_request(encode(llm)), llm);
  const DelegateRequest del{"claude", "do it", Intent{Tier::Fast, Effort::Medium}};
  EXPECT_EQ(decode_delegate_request(encode(del)), del);
  const InvokeRequest inv{"summarise", {9, 9}, 500};
  EXPECT_EQ(decode_invoke_request(encode(inv)), inv);
  EXPECT_EQ(decode_seed(encode(Seed{UINT64_MAX, 0})), (Seed{UINT64_MAX, 0}));
  Requirements req;
  req.hosts = {"a.example"};
  req.secrets = {{"a.example", "token", SecretUse::Body}};
  req.fetches = 3;
  req.log_bytes = UINT32_MAX;
  req.reads_seed = true;
  req.intent = Intent{Tier::Best, Effort::High};
  req.payload_hint = 77;
  EXPECT_EQ(decode_requirements(encode(req)), req);
}

TEST(Envelope, TrailingBytesAreIgnored) {
  Bytes b = encode(InvokeRequest{"x", {1}, 2});
  b.insert(b.end(), {0xFF, 0xFF, 0x07});
  EXPECT_EQ(decode_invoke_request(b), (InvokeRequest{"x", {1}, 2}));
  // 96 01 is 22 + 128 = 150. The FF after it would be a truncated varint if it were read.
  EXPECT_EQ(decode_price(hex({0x96, 0x01, 0xFF})), 150u);
}

// The rows are read as two texts and an optional intent. An enum has 32 bits, of which four bytes
// fill 28, so the fifth may hold at most 15.
TEST(Envelope, MalformedInputIsRefused) {
  const struct {
    const char* name;
    Bytes bytes;
  } bad_delegations[] = {
      {"empty input", {}},
      {"text longer than the input", hex({0x05, 'a', 'b'})},
      {"optional tag 2", hex({0x00, 0x00, 0x02})},
      {"tier position 3", hex({0x00, 0x00, 0x01, 0x03, 0x00})},
      {"effort position 3", hex({0x00, 0x00, 0x01, 0x00, 0x03})},
      {"enum fifth byte above 15", hex({0x00, 0x00, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00})},
      {"invalid UTF-8 with the right length", hex({0x02, 0xC3, 0x28, 0x00, 0x00})},
      {"surrogate in UTF-8", hex({0x03, 0xED, 0xA0, 0x80, 0x00, 0x00})},
      {"over-long UTF-8", hex({0x02, 0xC0, 0x80, 0x00, 0x00})},
      {"truncated varint", hex({0x80})},
  };
  for (const auto& c : bad_delegations) EXPECT_FALSE(decode_delegate_request(c.bytes)) << c.name;

  // An over-long enum within five bytes still names position 2.
  EXPECT_EQ(decode_delegate_request(hex({0x00, 0x00, 0x01, 0x82, 0x80, 0x80, 0x80, 0x00, 0x00}))
                ->intent,
            (Intent{Tier::Best, Effort::Low}));
  // A bool of 2 (reads_seed) fails the requirements record.
  Requirements req;
  Bytes r = encode(req);
  // Guards the index: if the layout changes, the test stops here and does not corrupt some other
  // field.
  ASSERT_EQ(r[10], 0x00);
  EXPECT_TRUE(decode_requirements(r));
  r[10] = 0x02;
  EXPECT_FALSE(decode_requirements(r));
  // A secret need's use beyond its three values.
  req.secrets = {{"h", "n", SecretUse::Header}};
  r = encode(req);
  // One byte for the field before, the count 1, then 01 'h' and 01 'n' put the use at index 6.
  ASSERT_EQ(r[6], 0x00);
  r[6] = 0x03;
  EXPECT_FALSE(decode_requirements(r));
}

TEST(Envelope, TenByteU64Limits) {
  // Ten bytes ending in 01: the top bit set.
  const Bytes top = hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  // Nine bytes carry 63 bits, so the tenth has room for one more: 01 is its largest value, and 02
  // would be bit 64.
  EXPECT_EQ(decode_price(top), 1ULL << 63);
  EXPECT_EQ(decode_price(hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})), UINT64_MAX);
  EXPECT_FALSE(decode_price(hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02})));
  EXPECT_FALSE(decode_price(hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00})));
  EXPECT_EQ(decode_price(hex({0x80, 0x00})), 0u);  // over-long within the limit
  EXPECT_EQ(encode(Seed{UINT64_MAX, 0}).size(), 11u);
  // u16 status: at most three bytes and 65535.
  EXPECT_FALSE(decode_fetch_response(hex({0x80, 0x80, 0x04, 0x00, 0x00, 0x00})));
  // 127 + 127 * 128 + 3 * 16384 = 65535, the largest status.
  EXPECT_EQ(decode_fetch_response(hex({0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}))->status, 65535);
}

TEST(Envelope, CountsAreNotTrustedForAllocation) {
  // A header count of 2^60 with two bytes of input left: refused, and reserving room for the
  // promised count would have thrown length_error or exhausted memory first.
  const Bytes b = hex({0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00});
  EXPECT_FALSE(decode_fetch_request(b));
  // The count is 2^32 - 1, but each empty header takes two bytes, so reading must fail at the
  // 33rd.
  Bytes many = hex({0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  many.resize(many.size() + 64, 0x00);  // 32 empty headers, then the input ends
  EXPECT_FALSE(decode_fetch_request(many));
}

}  // namespace
}  // namespace skerrow::wire
