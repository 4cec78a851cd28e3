/*
 * Checks the exact JSON text of a receipt, the bytes its signature covers and what signing does to
 * it. Two builders supply a nearly empty and a filled receipt, which the tests then alter. The
 * JSON tests compare the compact writer with literal text and with the dump of the JSON value
 * form, so the two writers cannot drift apart. The signing tests pass a local OpenSSL signer to
 * sign_with, then turn the stored hex back into bytes and verify it against freshly computed
 * signing bytes.
 */
#include "skerrow/receipt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace skerrow {
namespace {

// Neither builder sets a schedule, so this is what the default one must serialize to. Changing a
// default price or the field order breaks both exact JSON comparisons.
const char kSchedule[] =
    R"({"per_cast":100,"per_million_fuel":1000,"per_effect_ms":10,"per_fetch":1000,)"
    R"("per_egress_kib":100,"per_delegation":10000,"per_llm_call":1000,"per_llm_input_kib":25000,)"
    R"("per_llm_kib":100000})";

// Sets just the artifact and the grant, leaving the rest at its defaults. The JSON then shows
// which defaults are written as 0, "" or [] and which fields disappear.
Receipt empty_receipt() {
  Receipt r;
  r.artifact = "ab";
  r.pixie_granted = 100'000'000;
  return r;
}

// Fills the records but leaves signer and signature unset; tests that need those set them
// afterwards.
Receipt full_receipt() {
  Receipt r;
  r.artifact = "d1";
  r.pixie_granted = 100'000'000;
  r.pixie_spent = 12'345;
  r.pixie_occupancy = 20;
  // The largest 64-bit unsigned value. It must come out digit for digit, which a detour through a
  // double would not manage.
  r.fuel_used = 18'446'744'073'709'551'615ULL;
  // Seconds and nanoseconds, so this is 1.5 s.
  r.duration = {1, 500'000'000};
  r.effect_time = {0, 2'000'000};
  r.egress = {{"api.example.com", 40, 1200, 1200, false, true, 1500}};
  // The first delegation has neither intent nor served_by, and its JSON drops both keys instead of
  // writing null. The second has both, so the two forms appear side by side.
  r.delegations = {{"claude", 5, 7, 10000, false, std::nullopt, std::nullopt, 9},
                   {"codex", 1, 2, 3, true, Intent{Tier::Best, Effort::Low}, "codex 1.0", 4}};
  r.llm = {{10, 2, 30, false, 400, true, Intent{Tier::Fast, Effort::High}, "m", 11}};
  r.emits = 2;
  r.output_hash = "e3";
  r.pixie_emitted = 100;
  r.logs = 1;
  r.log_bytes = 3;
  r.pixie_logged = 100;
  r.invocations = {{"sum", 500, 200, "aa", 8}};
  r.developer_priced = {{"api.example.com", 500, 200}};
  r.evidence = {Evidence::Deterministic};
  r.required_evidence = {Evidence::Signed, Evidence::Attested};
  return r;
}

// Absence is not uniform: egress, llm and the other record lists appear as [], while evidence,
// required_evidence, signer and signature are left out when unset.
TEST(ReceiptJson, EmptyListsAndAbsentFieldsAreLeftOut) {
  EXPECT_EQ(empty_receipt().to_compact_json(),
            std::string(R"({"artifact":"ab","pixie_granted":100000000,"pixie_spent":0,)"
                        R"("pixie_occupancy":0,"fuel_used":0,"duration":{"secs":0,"nanos":0},)"
                        R"("effect_time":{"secs":0,"nanos":0},"egress":[],"delegations":[],"llm":[],)"
                        R"("emits":0,"output_hash":"","pixie_emitted":0,"logs":0,"log_bytes":0,)"
                        R"("pixie_logged":0,"invocations":[],"developer_priced":[],"schedule":)") +
                kSchedule + "}");
}

TEST(ReceiptJson, EveryRecordInFieldOrder) {
  Receipt r = full_receipt();
  r.signer = "0a";
  r.signature = "ff";
  const std::string want =
      std::string(
          R"({"artifact":"d1","pixie_granted":100000000,"pixie_spent":12345,"pixie_occupancy":20,)"
          R"("fuel_used":18446744073709551615,"duration":{"secs":1,"nanos":500000000},)"
          R"("effect_time":{"secs":0,"nanos":2000000},)"
          R"("egress":[{"host":"api.example.com","bytes_out":40,"bytes_in":1200,"pixie":1200,)"
          R"("host_priced":false,"pinned":true,"elapsed_us":1500}],)"
          R"("delegations":[{"agent":"claude","prompt_bytes":5,"reply_bytes":7,"pixie":10000,)"
          R"("host_priced":false,"elapsed_us":9},{"agent":"codex","prompt_bytes":1,"reply_bytes":2,)"
          R"("pixie":3,"host_priced":true,"intent":{"tier":"best","effort":"low"},)"
          R"("served_by":"codex 1.0","elapsed_us":4}],)"
          R"("llm":[{"prompt_bytes":10,"chunks":2,"reply_bytes":30,"early_stopped":false,"pixie":400,)"
          R"("host_priced":true,"intent":{"tier":"fast","effort":"high"},"served_by":"m","elapsed_us":11}],)"
          R"("emits":2,"output_hash":"e3","pixie_emitted":100,"logs":1,"log_bytes":3,"pixie_logged":100,)"
          R"("invocations":[{"action":"sum","pixie_max":500,"pixie":200,"output_hash":"aa","elapsed_us":8}],)"
          R"("developer_priced":[{"host":"api.example.com","max":500,"actual":200}],"schedule":)") +
      kSchedule +
      R"(,"evidence":["deterministic"],"required_evidence":["signed","attested"],)"
      R"("signer":"0a","signature":"ff"})";
  EXPECT_EQ(r.to_compact_json(), want);
  // The JSON value form is the same document, keys in the same order.
  EXPECT_EQ(r.to_json().dump(), want);
}

TEST(ReceiptJson, StringEscaping) {
  Receipt r = empty_receipt();
  r.artifact = std::string("\t\"\x01\\\b\f\n\r\x1f\x7f/\xC3\xA9", 13);
  const std::string json = r.to_compact_json();
  EXPECT_TRUE(json.starts_with(R"({"artifact":"\t\"\u0001\\\b\f\n\r\u001f)" "\x7f/\xC3\xA9\","))
      << json;
  // The JSON value form escapes the same way when dumped.
  EXPECT_EQ(r.to_json().dump(), json);
}

// An Ed25519 signer over OpenSSL, with a fixed key whose public half starts with 0A.
class Ed25519Signer : public ReceiptSigner {
 public:
  explicit Ed25519Signer(bool fails = false) : fails_(fails) {
    // Search a seed whose public key starts with 0A, so the zero-padding is exercised.
    for (std::uint32_t i = 0;; ++i) {
      std::array<std::uint8_t, 32> seed{};
      // The counter is spread over the first three seed bytes, low byte first, so 0x0102 gives 02
      // 01. The search starts from zero each time and so ends on the same key.
      seed[0] = static_cast<std::uint8_t>(i);
      seed[1] = static_cast<std::uint8_t>(i >> 8);
      seed[2] = static_cast<std::uint8_t>(i >> 16);
      // Resetting frees the candidate key from the previous round.
      key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
      std::size_t len = pub_.size();
      EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &len);
      if (pub_[0] == 0x0A) break;
    }
  }
  std::array<std::uint8_t, 32> public_key() const override { return pub_; }
  HostResult<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> bytes) const override {
    if (fails_) return fail(std::string("signer offline"));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> sig{};
    // In and out value: the buffer's capacity before the call, the signature's length after it.
    std::size_t len = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing; it also needs the
    // one-shot EVP_DigestSign rather than incremental updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig.data(), &len, bytes.data(), bytes.size());
    return sig;
  }
  std::vector<Evidence> evidence() const override { return {Evidence::Attested}; }

  bool verify(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> sig) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    // OpenSSL reports a valid signature as exactly 1. Zero and negative results both count as not
    // verified.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), bytes.data(), bytes.size()) == 1;
  }

 private:
  bool fails_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::array<std::uint8_t, 32> pub_{};
};

// Reads two digits at a time, so "0aff" becomes 0x0a, 0xff. An unpaired last digit is dropped.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(ReceiptSigning, SigningBytesAreTheTagAndTheUnsignedJson) {
  Receipt r = empty_receipt();
  r.signer = "0a";
  const Bytes unsigned_bytes = r.signing_bytes();
  r.signature = "ff";
  // Setting a signature leaves the signed bytes alone, so a receipt that already carries one can
  // be verified without clearing it first.
  EXPECT_EQ(r.signing_bytes(), unsigned_bytes);

  const std::string text(unsigned_bytes.begin(), unsigned_bytes.end());
  ASSERT_GE(text.size(), 19u);
  // The tag is 18 characters plus the newline, hence 19.
  EXPECT_EQ(text.substr(0, 19), "skerrow-receipt-v1\n");
  const std::string json = text.substr(19);
  EXPECT_EQ(json.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(json.find("signature"), std::string::npos);
  // The signer is inside the signed text, so it has to be in place before the signature is
  // computed.
  EXPECT_TRUE(json.ends_with(R"(,"signer":"0a"})"));
}

TEST(ReceiptSigning, SignWithSetsAVerifiableSignature) {
  const Ed25519Signer signer;
  Receipt r = full_receipt();
  r.signature = "stale";
  r.sign_with(signer);
  ASSERT_TRUE(r.signer && r.signature);
  // 32 key bytes at two digits each. Without zero-padding the leading 0x0A would yield one digit
  // and a length below 64.
  EXPECT_EQ(r.signer->size(), 64u);
  EXPECT_EQ(r.signer->substr(0, 2), "0a");
  EXPECT_EQ(r.signature->size(), 128u);
  EXPECT_EQ(r.signature->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(signer.verify(r.signing_bytes(), unhex(*r.signature)));
  // The signing bytes are rebuilt from the current fields, so changing one amount by 1 invalidates
  // the old signature.
  r.pixie_spent += 1;
  EXPECT_FALSE(signer.verify(r.signing_bytes(), unhex(*r.signature)));
}

TEST(ReceiptSigning, AFailingSignerLeavesTheReceiptUnsigned) {
  const Ed25519Signer failing(true);
  Receipt r = full_receipt();
  // Old values are planted so that the test can tell clearing the two fields from merely not
  // writing them.
  r.signer = "old";
  r.signature = "old";
  Receipt want = full_receipt();
  r.sign_with(failing);
  EXPECT_EQ(r, want);
  EXPECT_FALSE(r.signer);
  EXPECT_FALSE(r.signature);
}

TEST(HexLower, ZeroPaddedPairs) {
  const std::uint8_t b[] = {0x0A, 0x00, 0xFF, 0x10};
  EXPECT_EQ(hex_lower(b), "0a00ff10");
}

}  // namespace
}  // namespace skerrow
