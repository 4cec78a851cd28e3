#include "credentials/secrets.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "credentials/sealed.h"
#include "common/utf8.h"

namespace secrets {

namespace {

constexpr const char* kStoreFile = "secrets.enc";
constexpr const char* kStoreSalt = "secrets.salt";

std::mutex& store_mu() {
  static std::mutex mu;
  return mu;
}

// Why a store that is there holds keys out of reach, in the sentence the page shows.
Result<std::vector<StoredSecret>> unreadable(const std::string& reason) {
  return fail("the key store cannot be read (" + reason + ")");
}

// The stored list, or why a store that is there could not be read. A store that does not open
// on this machine is kept aside by the read and counts as none.
Result<std::vector<StoredSecret>> load_unlocked() {
  auto dir = token::app_support_dir();
  if (!dir) return std::vector<StoredSecret>();
  auto read = token::read_sealed(*dir, kStoreFile, kStoreSalt, token::Unopened::keep_aside);
  if (read.status == token::SealedStatus::unreadable) return unreadable(read.reason);
  if (read.status != token::SealedStatus::plaintext) return std::vector<StoredSecret>();
  if (auto list = utf8_valid(read.plaintext) ? parse(read.plaintext) : std::nullopt) return std::move(*list);
  // Another version's layout (a downgrade, say) opens here but is not a list this one reads. The
  // keys it holds are only out of this version's reach, so it is kept as it is, not written over.
  auto kept = token::keep_sealed_aside(*dir, kStoreFile, kStoreSalt, "its text is not a list of keys this version reads", true);
  if (kept.status == token::SealedStatus::unreadable) return unreadable(kept.reason);
  return std::vector<StoredSecret>();
}

}  // namespace

std::string trim(std::string_view text) { return std::string(trim_unicode(text)); }

std::string normalise_host(std::string_view host) {
  std::string out = trim(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<> validate(std::string_view host, std::string_view name, std::string_view value) {
  bool bad_host = host.empty() || std::any_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x21 || c > 0x7E || c == '/' || c == ':' || c == '@' || c == '[' || c == ']';
  });
  if (bad_host) return fail("host must be a bare hostname — no scheme, no port, no path");
  if (name.empty() || name.find_first_of("{}") != std::string_view::npos) {
    return fail("name must be non-empty and brace-free");
  }
  if (value.empty()) return fail("value must not be empty");
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail("value must not contain line breaks");
  }
  return {};
}

std::string serialise(const std::vector<StoredSecret>& list) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& s : list) array.push_back({{"host", s.host}, {"name", s.name}, {"value", s.value}});
  return array.dump();
}

std::optional<std::vector<StoredSecret>> parse(std::string_view plaintext) {
  // A repeated field inside one record is an error; nlohmann would silently keep the last, so
  // the keys of each record object are watched while parsing.
  std::vector<char> containers;  // 'a' or 'o', outermost first
  std::set<std::string> fields_seen;
  bool repeated_field = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::array_start: containers.push_back('a'); break;
      case E::object_start:
        containers.push_back('o');
        if (containers.size() == 2) fields_seen.clear();
        break;
      case E::array_end:
      case E::object_end: containers.pop_back(); break;
      case E::key:
        if (containers.size() == 2 && containers[0] == 'a' && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if ((key == "host" || key == "name" || key == "value") && !fields_seen.insert(key).second) {
            repeated_field = true;
          }
        }
        break;
      case E::value: break;
    }
    return true;
  };
  // The JSON reader takes a zero byte for the end of its input, so a text holding one would read
  // as whatever came before it, and the next write would drop the rest. JSON text never holds one
  // raw (inside a string it is written \u0000), so such a text is not a list.
  if (plaintext.find('\0') != std::string_view::npos) return std::nullopt;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(plaintext.begin(), plaintext.end(), watch);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (repeated_field || !doc.is_array()) return std::nullopt;

  std::vector<StoredSecret> list;
  for (const auto& item : doc) {
    if (item.is_object()) {
      auto h = item.find("host"), n = item.find("name"), v = item.find("value");
      if (h == item.end() || n == item.end() || v == item.end()) return std::nullopt;
      if (!h->is_string() || !n->is_string() || !v->is_string()) return std::nullopt;
      list.push_back({h->get<std::string>(), n->get<std::string>(), v->get<std::string>()});
    } else if (item.is_array() && item.size() == 3 && item[0].is_string() && item[1].is_string() &&
               item[2].is_string()) {
      list.push_back({item[0].get<std::string>(), item[1].get<std::string>(), item[2].get<std::string>()});
    } else {
      return std::nullopt;
    }
  }
  return list;
}

std::vector<StoredSecret> load_all() {
  auto list = read_all();
  return list ? std::move(*list) : std::vector<StoredSecret>();
}

Result<std::vector<StoredSecret>> read_all() {
  std::lock_guard lock(store_mu());
  return load_unlocked();
}

namespace {
Result<> save_unlocked(const std::vector<StoredSecret>& list) {
  auto dir = token::app_support_dir();
  if (!dir) return fail(std::string(token::kNoSupportDirReason));
  std::string plain;
  try {
    plain = serialise(list);
  } catch (const nlohmann::json::exception&) {
    return fail(std::string("a value is not UTF-8 text"));  // JSON cannot hold it
  }
  return token::write_sealed(*dir, kStoreFile, kStoreSalt, plain);
}
}  // namespace

Result<> save_all(const std::vector<StoredSecret>& list) {
  std::lock_guard lock(store_mu());
  return save_unlocked(list);
}

Result<> update(const std::function<void(std::vector<StoredSecret>&)>& change) {
  std::lock_guard lock(store_mu());
  auto list = load_unlocked();
  // What could not be read is not known, so writing the changed list would lose it.
  if (!list) return fail(list.error());
  const auto before = *list;
  change(*list);
  if (*list == before) return {};
  if (auto saved = save_unlocked(*list); !saved) return fail("the key store could not be written (" + saved.error() + ")");
  return {};
}

Result<bool> contains(std::string_view host, std::string_view name) {
  auto wanted = normalise_host(host);
  auto list = read_all();
  if (!list) return fail(list.error());
  return std::any_of(list->begin(), list->end(), [&](const auto& s) { return s.host == wanted && s.name == name; });
}

Result<std::vector<StoredSecret>> for_host(std::string_view host) {
  auto wanted = normalise_host(host);
  auto list = read_all();
  if (!list) return fail(list.error());
  std::erase_if(*list, [&](const auto& s) { return s.host != wanted; });
  return std::move(*list);
}

}  // namespace secrets
