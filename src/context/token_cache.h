#pragma once
// The session token as one context last knew it: filled by the first load, replaced by every
// save and clear, so that readers after the first never touch the disk or the keychain. Each
// context has its own, so a new context starts from the disk again.
#include <mutex>
#include <string>

struct TokenCache {
  enum class State { not_loaded, none, present };
  // Held only to copy the state in or out, never across file or keychain access.
  std::mutex mu;
  State state = State::not_loaded;
  std::string token;
};
