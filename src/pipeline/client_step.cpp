#include "pipeline/client_step.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "pipeline/desktop_host.h"
#include "common/ascii.h"
#include "common/http_request.h"
#include "common/paths.h"
#include "common/stored_file.h"
#include "common/whole_file.h"
#include "pipeline/receipt_lines.h"
#include "credentials/secrets.h"
#include "skerrow/cast.h"
#include "skerrow/engine/compiled.h"
#include "skerrow/runtime.h"
#include "credentials/token.h"

namespace runtime {

namespace {

using nlohmann::json;
using skerrow::Bytes;

constexpr std::chrono::milliseconds kArtifactTimeLimit{30'000};

struct SealedModule {
  std::shared_ptr<const skerrow::Sealed> sealed;
  std::shared_ptr<skerrow::Runtime> runtime;  // the one that sealed it, which casts it
};
using SealedFor = RunResult<SealedModule>;

// The process's one sandbox runtime and its sealed modules, keyed by the artifact text as the
// step wrote it. A step that asks for another sandbox configuration (tests do) gets a new runtime
// and an empty cache. Held only to create the runtime, look up or insert, and take the runtime: never
// during a download, a seal (seconds for a large module), a name lookup or a cast. A module being
// sealed is in `sealing`, so that a second step needing it waits for that seal instead of paying
// for another one beside it.
struct WasmRuntime {
  std::shared_ptr<skerrow::Runtime> runtime;
  std::map<std::string, std::shared_ptr<const skerrow::Sealed>> cache;
  std::map<std::string, std::shared_future<SealedFor>> sealing;
};
std::mutex wasm_runtime_mu;
std::optional<WasmRuntime> wasm_runtime;

void put_varint(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}
void put_field(Bytes& out, std::string_view b) {
  put_varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

bool is_hex(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_hex_digit); }

// A JSON number that is a non-negative integer; anything else counts as absent.
std::optional<std::uint64_t> whole(const json& caps, const char* key) {
  auto it = caps.find(key);
  if (it == caps.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}
std::uint32_t clamped(const json& caps, const char* key) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(whole(caps, key).value_or(0), UINT32_MAX));
}
std::vector<std::string> strings(const json& caps, const char* key) {
  std::vector<std::string> out;
  auto it = caps.find(key);
  if (it == caps.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

RunResult<Bytes> download(const ClientApp& app, const std::string& artifact) {
  http::Request req;
  req.method = "GET";
  req.url = app.backend_url + "/v1/artifacts/" + artifact;
  req.headers.push_back("x-api-key: " + app.api_key);
  if (auto token = token::load(*app.token_cache, app.os)) req.headers.push_back("Authorization: Bearer " + *token);
  req.time_limit = kArtifactTimeLimit;
  // The body is read straight into the module's buffer, made once at its final size: growing it
  // would hold the old buffer beside one twice its size, and a copy after would hold it twice. A
  // body of unannounced length gets room for the cap, of which only what arrives is ever touched.
  Bytes body;
  bool too_large = false;
  req.on_length = [&](long status, std::uint64_t length) {
    if (status < 200 || status > 299) return true;
    too_large = length > kArtifactMaxBytes;
    if (!too_large) body.reserve(length);
    return !too_large;
  };
  auto outcome = http::perform(req, [&](long status, std::string_view piece) {
    too_large = piece.size() > kArtifactMaxBytes - body.size();
    if (too_large) return false;
    if (body.capacity() == 0 && status >= 200 && status <= 299) body.reserve(kArtifactMaxBytes);
    body.insert(body.end(), piece.begin(), piece.end());
    return true;
  });
  if (!outcome.sent && outcome.status == 0) return fail(RunFailure::Offline{outcome.error});
  if (outcome.status < 200 || outcome.status > 299)
    return fail(RunFailure::Other{"artifact fetch failed (" + std::to_string(outcome.status) + ")"});
  if (too_large)
    return fail(RunFailure::Other{"artifact is larger than " + std::to_string(kArtifactMaxBytes >> 20) + " MiB"});
  if (!outcome.sent) return fail(RunFailure::Offline{outcome.error});
  return body;
}

// The module's bytes from the disk cache or the backend, verified against its content address.
RunResult<Bytes> module_bytes(const ClientApp& app, const std::string& artifact) {
  const auto file = app.artifacts_dir / (artifact + ".wasm");
  if (auto cached = read_whole_file(file, kArtifactMaxBytes)) {
    Bytes bytes(cached->begin(), cached->end());
    if (skerrow::artifact_digest(bytes) == artifact) return bytes;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  RunResult<Bytes> fetched = download(app, artifact);
  if (!fetched) return fetched;
  if (skerrow::artifact_digest(*fetched) != artifact)
    return fail(RunFailure::Other{"artifact does not match its content address"});
  (void)create_private_directories(app.artifacts_dir);
  (void)write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(fetched->data()), fetched->size()),
                          ".tmp-", 0600);
  return fetched;
}

// An exception fails the seal as a refusal does: the steps waiting for it and its entry must
// not be left behind.
SealedFor seal(const std::shared_ptr<skerrow::Runtime>& runtime, const skerrow::Bytes& bytes) {
  try {
    auto sealed = runtime->seal(bytes);
    if (!sealed) return fail(RunFailure::Other{"artifact rejected: " + sealed.error().to_string()});
    return SealedModule{std::make_shared<const skerrow::Sealed>(std::move(sealed).value()), runtime};
  } catch (const std::exception& e) {
    return fail(RunFailure::Other{std::string("artifact rejected: ") + e.what()});
  }
}

SealedFor sealed_for(const ClientApp& app, const std::string& artifact) {
  std::shared_ptr<skerrow::Runtime> sandbox;
  {
    std::lock_guard lock(wasm_runtime_mu);
    if (!wasm_runtime || wasm_runtime->runtime->config() != app.sandbox) {
      auto created = skerrow::Runtime::with_config(app.sandbox);
      if (!created) return fail(RunFailure::Other{"wasm runtime unavailable: " + created.error().to_string()});
      wasm_runtime = WasmRuntime{created.value(), {}, {}};
    }
    sandbox = wasm_runtime->runtime;
    if (auto hit = wasm_runtime->cache.find(artifact); hit != wasm_runtime->cache.end())
      return SealedModule{hit->second, sandbox};
  }
  if (!is_hex(artifact)) return fail(RunFailure::Other{"step has no artifact hash"});
  RunResult<Bytes> bytes = module_bytes(app, artifact);
  if (!bytes) return fail(std::move(bytes).error());

  std::promise<SealedFor> mine;
  std::shared_future<SealedFor> theirs;
  // A runtime replaced meanwhile no longer shares its modules: this step seals on its own.
  bool shared = false;
  {
    std::lock_guard lock(wasm_runtime_mu);
    shared = wasm_runtime->runtime == sandbox;
    if (shared) {
      if (auto hit = wasm_runtime->cache.find(artifact); hit != wasm_runtime->cache.end())
        return SealedModule{hit->second, sandbox};
      if (auto busy = wasm_runtime->sealing.find(artifact); busy != wasm_runtime->sealing.end())
        theirs = busy->second;
      else
        wasm_runtime->sealing.emplace(artifact, mine.get_future().share());
    }
  }
  // The other step sealed the same verified bytes: its outcome is this step's too.
  if (theirs.valid()) return theirs.get();

  SealedFor result = seal(sandbox, *bytes);
  {
    std::lock_guard lock(wasm_runtime_mu);
    if (shared && wasm_runtime->runtime == sandbox) {
      if (result) wasm_runtime->cache[artifact] = result->sealed;
      wasm_runtime->sealing.erase(artifact);
    }
  }
  mine.set_value(result);
  return result;
}

}  // namespace

Bytes pack_cast_input(const CastInput& input) {
  Bytes out;
  out.reserve(input.text.size() + input.bytes.size() + 16);
  put_field(out, input.text);
  put_field(out, std::string_view(reinterpret_cast<const char*>(input.bytes.data()), input.bytes.size()));
  put_varint(out, input.config.size());
  for (const auto& [key, value] : input.config) {
    put_field(out, key);
    put_field(out, value);
  }
  return out;
}

CastInput cast_input_for(const Step& step, bool first, const std::string& input, const json& config,
                         const std::string& current) {
  CastInput cast;
  if (!first) {
    cast.bytes.assign(current.begin(), current.end());
    return cast;
  }
  cast.text = input;
  std::map<std::string, std::string> merged;
  for (const json* source : {&step.config, &config}) {
    if (!source->is_object()) continue;
    for (const auto& [key, value] : source->items())
      merged[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  cast.config.assign(merged.begin(), merged.end());
  return cast;
}

std::optional<SecretNeed> read_secret_need(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("name");
  auto host = value.find("host");
  if (name == value.end() || !name->is_string() || host == value.end() || !host->is_string()) return std::nullopt;
  SecretNeed need{name->get<std::string>(), host->get<std::string>(), std::nullopt};
  if (auto owner = value.find("owner"); owner != value.end() && owner->is_string()) need.owner = owner->get<std::string>();
  return need;
}

skerrow::Caps grant_for(const json& capabilities) {
  skerrow::Caps caps = skerrow::Caps::defaults();
  const json empty = json::object();
  const json& c = capabilities.is_object() ? capabilities : empty;
  caps.allowed_hosts = strings(c, "allowed_hosts");
  caps.agents = strings(c, "agents");
  caps.max_fetches = clamped(c, "max_fetches");
  caps.max_delegations = clamped(c, "max_delegations");
  caps.max_llm_calls = clamped(c, "max_llm_calls");
  caps.max_log_bytes = clamped(c, "max_log_bytes");
  caps.max_fuel = whole(c, "fuel").value_or(0);
  caps.max_memory_bytes = whole(c, "memory_bytes").value_or(0);
  caps.max_compute_time = skerrow::Duration::from_millis(whole(c, "compute_ms").value_or(0));
  return caps;
}

std::filesystem::path artifacts_dir() {
  auto data = app_data_dir();
  return (data ? *data : std::filesystem::temp_directory_path()) / "artifacts";
}

namespace {

// Adds to the grant the stored secrets that the step's "secrets" capability names. A key store that
// is there but cannot be read ends the run with its reason: read as holding nothing, it would send
// the user to the key prompt for a key that is on disk, and saving it there would be refused.
RunResult<> bind_secrets(const json& capabilities, skerrow::Caps& caps, const Logger& logger) {
  if (!capabilities.is_object()) return {};
  auto list = capabilities.find("secrets");
  if (list == capabilities.end() || !list->is_array()) return {};
  auto unreadable = [&](const SecretNeed& need, const std::string& reason) {
    logger.log_line("secrets: could not look up " + need.name + " for " + need.host + ": " + reason);
    return RunFailure::Other{reason};
  };
  for (const auto& element : *list) {
    auto need = read_secret_need(element);
    if (!need) continue;
    auto for_host = secrets::for_host(need->host);
    if (!for_host) return fail(unreadable(*need, for_host.error()));
    bool found = false;
    for (auto& secret : *for_host) {
      if (secret.name != need->name) continue;
      found = true;
      caps.secrets.push_back(skerrow::Secret{secret.name, secret.host, std::move(secret.value)});
    }
    if (!found) return fail(RunFailure::SecretMissing{need->host, need->name});
  }
  return {};
}

}  // namespace

RunResult<std::string> run_wasm_step(const ClientApp& app, ClientStepCall& call) {
  if (const char* off = std::getenv("TOLVANE_DISABLE_WASM"); off && *off)
    return fail(RunFailure::Other{"wasm steps are disabled on this device"});
  const std::string artifact = call.step.artifact.value_or("");
  SealedFor module = sealed_for(app, artifact);
  if (!module) return fail(std::move(module).error());

  skerrow::Caps caps = grant_for(call.step.capabilities);
  if (auto bound = bind_secrets(call.step.capabilities, caps, call.logger); !bound) return fail(std::move(bound).error());

  auto host = std::make_shared<DesktopHost>(app.shell, call.run_id, caps.max_payload_bytes, app.os.clock);
  if (auto resolved = caps.resolve_allowlist(); !resolved) return fail(RunFailure::Offline{resolved.error()});
  auto bound = skerrow::Skerrow::on(std::move(module->runtime), std::move(caps), host);
  if (!bound) return fail(RunFailure::Other{bound.error().to_string()});

  const Bytes packed = pack_cast_input(cast_input_for(call.step, call.first, call.input, call.config, call.current));
  auto [receipt, result, asks, tier] = bound->cast(skerrow::CastMode::live(), *module->sealed, packed);
  host->flush_output();

  ReceiptLines spent = receipt_lines(receipt);
  for (auto& line : spent.lines) call.state.lines.push_back(std::move(line));
  call.state.total_pixie += spent.pixie_spent;
  call.logger.log_line("pipeline: wasm " + artifact.substr(0, 12) + " spent " + std::to_string(receipt.pixie_spent) +
                       " pixie (" + std::to_string(receipt.fuel_used) + " fuel, " +
                       engine::compiled::describe_tier(tier, *module->sealed->prepared) + ")");
  call.state.receipts.push_back(std::move(receipt));

  if (!result) return fail(run_error_text(result.error()));
  return std::string(result->begin(), result->end());
}

}  // namespace runtime
