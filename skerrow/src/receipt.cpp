/*
 * Turns a receipt into JSON and signs it. One template, write_receipt, fixes the key order and
 * runs against either of two writers with the same method names: Compact appends text to a string,
 * Document builds a JSON tree. The compact text, less its signature and behind a fixed tag, is
 * what gets signed, so changing the order, names or escaping changes the signed bytes and existing
 * signatures stop matching. sign_with fills in the signer first, because it is part of those
 * bytes.
 */
#include "skerrow/receipt.h"

#include <charconv>
#include <cstring>

#include "skerrow/engine/hex.h"

namespace skerrow {

std::string hex_lower(std::span<const std::uint8_t> bytes) { return engine::hex_lower(bytes.data(), bytes.size()); }

namespace {

// The compact JSON writer: no whitespace, keys in the order they are written, strings escaped
// byte by byte (only the quotation mark, the backslash and control bytes; UTF-8 passes as is).
class Compact {
 public:
  explicit Compact(std::string& out) : out_(out) {}

  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() {
    out_ += '}';
    // The object just closed is itself a member of what encloses it, so the next key there needs a
    // comma: after {"a":{} comes ,"b":.
    first_ = false;
  }
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;  // our own keys need no escaping
    out_ += "\":";
  }
  void number(std::string_view k, std::uint64_t v) {
    key(k);
    // The largest 64-bit value has 20 digits, so 24 bytes hold it and the error code of to_chars
    // needs no check.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, static_cast<std::size_t>(end - buf));
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void string(std::string_view s) {
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
      // With a signed char the bytes of a UTF-8 sequence would be negative, fall below 0x20 and be
      // escaped as control bytes.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      // Bytes that need no escape are copied in runs. For a"b the quote at index 1 flushes a and
      // sets run to 2, and the final append copies b; if the last byte was escaped, run equals the
      // size and that append adds nothing.
      out_.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          out_ += "\\u00";
          engine::append_hex(out_, c);
      }
    }
    out_.append(s, run, std::string_view::npos);
    out_ += '"';
  }
  // An array of objects, each written by `each`.
  template <class T, class F>
  void objects(std::string_view k, const std::vector<T>& items, F each) {
    key(k);
    out_ += '[';
    // The comma between items comes from the index, because first_ tracks keys only.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      open();
      each(items[i]);
      close();
    }
    out_ += ']';
  }
  void evidence(std::string_view k, const std::vector<Evidence>& list) {
    if (list.empty()) return;
    key(k);
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      string(evidence_json_name(list[i]));
    }
    out_ += ']';
  }
  void duration(std::string_view k, Duration d) {
    key(k);
    open();
    number("secs", d.secs);
    number("nanos", d.nanos);
    close();
  }
  void intent(const std::optional<Intent>& i) {
    if (!i) return;
    key("intent");
    open();
    text("tier", tier_name(i->tier));
    text("effort", effort_name(i->effort));
    close();
  }
  void optional_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The same document as a JSON value, built by the same writing sequence as the compact text so
// that the two forms cannot drift apart.
class Document {
 public:
  void open() {
    if (stack_.empty()) {
      root_ = nlohmann::ordered_json::object();
      stack_.push_back(&root_);
    } else {
      // The nested object is stored under pending_, so key must be called right before a nested
      // open; the root needs none.
      stack_.push_back(&((*stack_.back())[pending_] = nlohmann::ordered_json::object()));
    }
  }
  void close() { stack_.pop_back(); }
  void key(std::string_view k) { pending_ = k; }
  void number(std::string_view k, std::uint64_t v) { (*stack_.back())[std::string(k)] = v; }
  void boolean(std::string_view k, bool v) { (*stack_.back())[std::string(k)] = v; }
  void text(std::string_view k, std::string_view v) {
    (*stack_.back())[std::string(k)] = std::string(v);
  }
  template <class T, class F>
  void objects(std::string_view k, const std::vector<T>& items, F each) {
    // This reference and the stacked pointers stay valid because a parent gains no key while a
    // child is being written. Growing the array may move earlier items, but those have been popped
    // by then.
    auto& arr = (*stack_.back())[std::string(k)] = nlohmann::ordered_json::array();
    for (const auto& item : items) {
      stack_.push_back(&arr.emplace_back(nlohmann::ordered_json::object()));
      each(item);
      stack_.pop_back();
    }
  }
  void evidence(std::string_view k, const std::vector<Evidence>& list) {
    if (list.empty()) return;
    auto& arr = (*stack_.back())[std::string(k)] = nlohmann::ordered_json::array();
    for (Evidence e : list) arr.push_back(std::string(evidence_json_name(e)));
  }
  void duration(std::string_view k, Duration d) {
    (*stack_.back())[std::string(k)] = {{"secs", d.secs}, {"nanos", d.nanos}};
  }
  void intent(const std::optional<Intent>& i) {
    if (!i) return;
    (*stack_.back())["intent"] = {{"tier", std::string(tier_name(i->tier))},
                                  {"effort", std::string(effort_name(i->effort))}};
  }
  void optional_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  nlohmann::ordered_json take() && { return std::move(root_); }

 private:
  nlohmann::ordered_json root_;
  // The objects now open, outermost first. The pointers lead into root_, so the document must not
  // be moved while one is open.
  std::vector<nlohmann::ordered_json*> stack_;
  std::string pending_;
};

// Absent optional fields and empty evidence lists leave no key behind, while empty record lists
// appear as []. A field added here shows up in both forms, but it also alters the signed bytes.
template <class W>
void write_receipt(W& w, const Receipt& r) {
  w.open();
  w.text("artifact", r.artifact);
  w.number("pixie_granted", r.pixie_granted);
  w.number("pixie_spent", r.pixie_spent);
  w.number("pixie_occupancy", r.pixie_occupancy);
  w.number("fuel_used", r.fuel_used);
  w.duration("duration", r.duration);
  w.duration("effect_time", r.effect_time);
  w.objects("egress", r.egress, [&](const EgressRecord& e) {
    w.text("host", e.host);
    w.number("bytes_out", e.bytes_out);
    w.number("bytes_in", e.bytes_in);
    w.number("pixie", e.pixie);
    w.boolean("host_priced", e.host_priced);
    w.boolean("pinned", e.pinned);
    w.number("elapsed_us", e.elapsed_us);
  });
  w.objects("delegations", r.delegations, [&](const DelegationRecord& d) {
    w.text("agent", d.agent);
    w.number("prompt_bytes", d.prompt_bytes);
    w.number("reply_bytes", d.reply_bytes);
    w.number("pixie", d.pixie);
    w.boolean("host_priced", d.host_priced);
    w.intent(d.intent);
    w.optional_text("served_by", d.served_by);
    w.number("elapsed_us", d.elapsed_us);
  });
  w.objects("llm", r.llm, [&](const LlmCall& c) {
    w.number("prompt_bytes", c.prompt_bytes);
    w.number("chunks", c.chunks);
    w.number("reply_bytes", c.reply_bytes);
    w.boolean("early_stopped", c.early_stopped);
    w.number("pixie", c.pixie);
    w.boolean("host_priced", c.host_priced);
    w.intent(c.intent);
    w.optional_text("served_by", c.served_by);
    w.number("elapsed_us", c.elapsed_us);
  });
  w.number("emits", r.emits);
  w.text("output_hash", r.output_hash);
  w.number("pixie_emitted", r.pixie_emitted);
  w.number("logs", r.logs);
  w.number("log_bytes", r.log_bytes);
  w.number("pixie_logged", r.pixie_logged);
  w.objects("invocations", r.invocations, [&](const InvocationRecord& i) {
    w.text("action", i.action);
    w.number("pixie_max", i.pixie_max);
    w.number("pixie", i.pixie);
    w.text("output_hash", i.output_hash);
    w.number("elapsed_us", i.elapsed_us);
  });
  w.objects("developer_priced", r.developer_priced, [&](const DeveloperPricedRecord& d) {
    w.text("host", d.host);
    w.number("max", d.max);
    w.number("actual", d.actual);
  });
  const PixieSchedule& s = r.schedule;
  w.key("schedule");
  w.open();
  w.number("per_cast", s.per_cast);
  w.number("per_million_fuel", s.per_million_fuel);
  w.number("per_effect_ms", s.per_effect_ms);
  w.number("per_fetch", s.per_fetch);
  w.number("per_egress_kib", s.per_egress_kib);
  w.number("per_delegation", s.per_delegation);
  w.number("per_llm_call", s.per_llm_call);
  w.number("per_llm_input_kib", s.per_llm_input_kib);
  w.number("per_llm_kib", s.per_llm_kib);
  w.close();
  w.evidence("evidence", r.evidence);
  w.evidence("required_evidence", r.required_evidence);
  w.optional_text("signer", r.signer);
  w.optional_text("signature", r.signature);
  w.close();
}

// Goes before the signed text, so that a signature over a receipt does not also hold for bytes of
// another kind signed with the same key.
constexpr std::string_view kDomainTag = "skerrow-receipt-v1\n";

}  // namespace

std::string Receipt::to_compact_json() const {
  std::string out;
  out.reserve(2048);
  Compact w(out);
  write_receipt(w, *this);
  return out;
}

nlohmann::ordered_json Receipt::to_json() const {
  Document w;
  write_receipt(w, *this);
  return std::move(w).take();
}

Bytes Receipt::signing_bytes() const {
  Receipt unsigned_copy = *this;
  // A signature cannot cover itself. Dropping it also gives the same bytes before and after
  // signing, so a signed receipt can be checked by calling this again.
  unsigned_copy.signature.reset();
  const std::string json = unsigned_copy.to_compact_json();
  Bytes out(kDomainTag.size() + json.size());
  std::memcpy(out.data(), kDomainTag.data(), kDomainTag.size());
  std::memcpy(out.data() + kDomainTag.size(), json.data(), json.size());
  return out;
}

void Receipt::sign_with(const ReceiptSigner& s) {
  const auto key = s.public_key();
  // Must be set before signing_bytes runs, so that the signature covers the key it is to be
  // checked with.
  signer = hex_lower(key);
  signature.reset();
  auto sig = s.sign(signing_bytes());
  if (!sig) {
    // A failed signing leaves neither signer nor signature, so the receipt does not name a key
    // that signed nothing.
    signer.reset();
    return;
  }
  signature = hex_lower(sig.value());
}

}  // namespace skerrow
