#pragma once
// A client step: the step's module, named by its content address, run on the device in the
// sandbox under the grant its capabilities ask for, with the stored secrets it needs bound.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/platform_services.h"
#include "context/token_cache.h"
#include "pipeline/run_state.h"
#include "shell/shell.h"
#include "skerrow/engine/config.h"
#include "skerrow/grant.h"
#include "skerrow/wire.h"

namespace runtime {

// The single input record a module receives.
struct CastInput {
  std::string text;                                          // the run input, for step 0 only
  skerrow::Bytes bytes;                                      // the current text, for later steps
  std::vector<std::pair<std::string, std::string>> config;  // step 0 only, keys ascending
};

// Text length and bytes, bytes length and bytes, pair count, then each key and value, every
// length and count an unsigned LEB128 varint.
skerrow::Bytes pack_cast_input(const CastInput& input);

// The input of a step: step 0 gets the run input and the merged configuration (the run's entries
// replacing the step's), a later step the current text as bytes.
CastInput cast_input_for(const Step& step, bool first, const std::string& input, const nlohmann::json& config,
                         const std::string& current);

// One element of a step's "secrets" capability.
struct SecretNeed {
  std::string name;
  std::string host;
  std::optional<std::string> owner;  // read, not used
};
std::optional<SecretNeed> read_secret_need(const nlohmann::json& value);

// The grant of a step's capabilities, secrets not yet bound. Limits it leaves out are 0, which
// the sandbox refuses where it needs one.
skerrow::Caps grant_for(const nlohmann::json& capabilities);

// The most of a module a download reads before it fails the step: the whole module is held
// until its digest is checked, and the largest real one is under a megabyte.
inline constexpr std::size_t kArtifactMaxBytes = 64u << 20;

// What a client step needs of the application.
struct ClientApp {
  shell::Shell& shell;
  std::string backend_url;
  std::string api_key;
  std::filesystem::path artifacts_dir;
  Platform os = {};  // for the session token's first load
  // The context's, so that a step reads the token the rest of the program holds.
  std::shared_ptr<TokenCache> token_cache = std::make_shared<TokenCache>();
  // The sandbox's limits and compiled tier; the environment's defaults unless a test says otherwise.
  engine::Config sandbox = {};
};

// artifacts/ in the application data directory, or in the temporary directory without one.
std::filesystem::path artifacts_dir();

// Finds or loads the sealed module, builds the grant, casts and records what the cast spent in
// the run's state. Returns the module's output, or the step's failure.
RunResult<std::string> run_wasm_step(const ClientApp& app, ClientStepCall& call);

}  // namespace runtime
