#pragma once
// Device-local secrets: credentials the user typed in, each bound to one host, sealed in
// secrets.enc. Values go in through secret_set and come back out only to the runner, never to
// the pages or the log.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct StoredSecret {
  std::string host;
  std::string name;
  std::string value;
  bool operator==(const StoredSecret&) const = default;
};

namespace secrets {

// The stored list in insertion order; empty when there is none or it cannot be read. A store
// that is read but does not open on this machine, or opens to text that is not a list this
// version reads, is kept aside with its salt (see token::Unopened).
std::vector<StoredSecret> load_all();
// The same list, or "the key store cannot be read (…)" when a store is there but cannot be read
// (nor kept aside): for showing the user their keys, where an empty list would say none are
// stored while they may all be on disk.
Result<std::vector<StoredSecret>> read_all();
// Writes the whole list; fails with the reason when the store was not written (without HOME there
// is nowhere to write it).
Result<> save_all(const std::vector<StoredSecret>& list);

// True when a record with the normalised host and exactly this name exists. Like read_all, fails
// with the reason when a store is there but cannot be read: the runner must not take keys that are
// out of reach for keys that were never stored, and ask the user for them again.
Result<bool> contains(std::string_view host, std::string_view name);
// The records for the normalised host, in list order; fails as contains does.
Result<std::vector<StoredSecret>> for_host(std::string_view host);

// Surrounding Unicode white space removed, ASCII capitals lowered; nothing else changes.
std::string normalise_host(std::string_view host);
// Surrounding Unicode white space removed.
std::string trim(std::string_view text);

// Succeeds when a new record may be stored, else the message that rejects it, checked in the order
// the page expects. `host` is already normalised and `name` trimmed.
Result<> validate(std::string_view host, std::string_view name, std::string_view value);

// Store contents: compact JSON, [{"host":..,"name":..,"value":..},..]. Reading accepts objects
// (extra keys ignored, a repeated field is an error) or [host, name, value] arrays; any error
// gives nothing.
std::string serialise(const std::vector<StoredSecret>& list);
std::optional<std::vector<StoredSecret>> parse(std::string_view plaintext);

// Read, change and write the list as one step, so overlapping commands lose no change. The store
// is written only when the change altered the list. A store that is there but cannot be read is
// not written at all, nor a change that matches what is stored; when the write fails the store on
// disk keeps what it held, and so does every later read. Fails with a sentence for the page that
// says which of the two happened and why.
Result<> update(const std::function<void(std::vector<StoredSecret>&)>& change);

}  // namespace secrets
