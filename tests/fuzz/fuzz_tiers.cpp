// The same module on both tiers: the interpreter and the compiled code must agree on every
// instantiation (start functions included) and call: the result, the fuel used, the memory size
// and the trap. An input is either a whole module (the seeds are the test fixtures and the
// hostile modules; mutations change only the bytes inside its code section, so most stay
// modules) or, for any other bytes, two arguments and the description of a generated module
// (module_generator.h), so that every mutation is a valid module with loops, tables, memory and
// a start function. Each new module costs a C build; modules seen before are kept.
//
// The builds run at a low priority, so that on a busy machine one can take minutes. An input
// waits for its module's code at most kInputWait, well under libFuzzer's -timeout; a module
// still building stays queued and is compared when it comes again (the seeds' builds are queued
// before the first input). Once waits that ended without code add up to kMissedWaits, the
// machine is too busy to build in time and inputs no longer wait: a run then only compares what
// is ready, and its length does not grow with the corpus.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "module_generator.h"
#include "skerrow/engine/compiled.h"
#include "skerrow/engine/engine.h"

namespace {

using engine::ValType;

constexpr size_t kMaxModuleBytes = 64 << 10;
constexpr size_t kMaxGeneratorBytes = 4096;
constexpr size_t kKeptModules = 64;    // each holds loaded code
constexpr size_t kQueuedModules = 32;  // waiting for their builds
constexpr std::chrono::seconds kInputWait{5};
constexpr std::chrono::seconds kMissedWaits{30};

bool is_binary(const uint8_t* data, size_t size) { return size >= 4 && std::memcmp(data, "\0asm", 4) == 0; }
// The text format, as the fixtures start: a module or a comment.
bool is_text(const uint8_t* data, size_t size) {
  return size >= 2 && (std::memcmp(data, "(m", 2) == 0 || std::memcmp(data, ";;", 2) == 0);
}

struct Outcome {
  bool failed = false;
  engine::StopKind kind = engine::StopKind::Other;
  std::string message;
  uint64_t result = 0;
  uint64_t fuel_used = 0;
  uint64_t memory = 0;
};

// What both tiers share of a trap's text: the interpreter adds details after a colon.
std::string category(const std::string& m) { return m.substr(0, m.find(':')); }

struct Tiers {
  std::shared_ptr<const engine::Prepared> interpreted, native;
};

// An engine on one tier, with the host imports the fixtures' modules need; they answer nothing.
struct TierEngine {
  std::shared_ptr<engine::Engine> eng;
  std::unique_ptr<engine::Linker> linker;

  explicit TierEngine(engine::compiled::Settings settings) {
    engine::Config config;
    config.compiled = std::move(settings);
    eng = std::make_shared<engine::Engine>(config);
    linker = std::make_unique<engine::Linker>(eng);
    const engine::Signature buffer_to_i64{{ValType::I32, ValType::I32}, {ValType::I64}};
    auto zero = [](engine::Store&, const uint64_t*, uint64_t* r) -> std::optional<std::string> {
      r[0] = 0;
      return std::nullopt;
    };
    auto nothing = [](engine::Store&, const uint64_t*, uint64_t*) -> std::optional<std::string> { return std::nullopt; };
    for (const char* name : {"fetch", "delegate", "price", "invoke", "log"}) (void)linker->define("skerrow", name, buffer_to_i64, zero);
    (void)linker->define("skerrow", "llm_open", {{ValType::I32, ValType::I32}, {ValType::I32}}, zero);
    (void)linker->define("skerrow", "llm_next", {{ValType::I32}, {ValType::I64}}, zero);
    (void)linker->define("skerrow", "emit", {{ValType::I32, ValType::I32}, {}}, nothing);
    (void)linker->define("skerrow", "seed", {{}, {ValType::I64}}, zero);
  }
};

std::string private_cache_dir() {
  char tmpl[] = "/tmp/skerrow-fuzz-code-XXXXXX";
  return std::string(mkdtemp(tmpl)) + "/code";
}

engine::compiled::Settings tier_settings(bool compiled, const std::string& cache_dir) {
  engine::compiled::Settings s;
  s.enabled = compiled;
  s.cache_dir = cache_dir;
  return s;
}

struct Fixture {
  std::string cache_dir = private_cache_dir();
  TierEngine interpreter{tier_settings(false, cache_dir)};
  TierEngine compiler{tier_settings(true, cache_dir)};
  std::map<std::string, Tiers> kept;    // by module bytes: both tiers ready
  std::map<std::string, Tiers> queued;  // by module bytes: the compiled code still building
  std::chrono::steady_clock::duration missed{};
  // Inputs run, and those of them compared on both tiers: a run that compared few tested little.
  uint64_t inputs = 0, compared = 0;

  Fixture() {
    // The build's threads keep state of their own that the leak check of a single input would
    // take for a leak: one build before the first input, waited for as long as it takes.
    const bool built = queue({'(', 'm', 'o', 'd', 'u', 'l', 'e', ')'}) &&
                       engine::compiled::wait(*queued.begin()->second.native, std::chrono::minutes(10)) &&
                       settle(queued.begin());
    if (!built) {
      std::fprintf(stderr, "no compiled tier to compare with: %s\n",
                   engine::compiled::describe(compiler.eng->config().compiled).c_str());
      std::abort();
    }
  }

  ~Fixture() {
    std::fprintf(stderr,
                 "fuzz_tiers: compared %llu of %llu inputs on both tiers (the others did not seal, were too large, "
                 "or had no compiled code in time)\n",
                 static_cast<unsigned long long>(compared), static_cast<unsigned long long>(inputs));
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(cache_dir).parent_path(), ec);
  }

  // Seals a module on both tiers and queues its compiled build; false when it does not seal or
  // the queue is full.
  bool queue(const std::vector<uint8_t>& bytes) {
    const std::string key(bytes.begin(), bytes.end());
    if (kept.count(key) || queued.count(key)) return true;
    if (queued.size() >= kQueuedModules) {
      for (auto it = queued.begin(); it != queued.end();) {
        auto next = std::next(it);
        if (engine::compiled::status(*it->second.native).state != engine::compiled::State::Pending) settle(it);
        it = next;
      }
      if (queued.size() >= kQueuedModules) return false;
    }
    Tiers t;
    auto interpreted = engine::Prepared::compile(*interpreter.linker, bytes);
    if (!interpreted) return false;
    t.interpreted = std::move(interpreted).value();
    auto native = engine::Prepared::compile(*compiler.linker, bytes);
    if (!native) {
      std::fprintf(stderr, "sealed once but not twice: %s\n", native.error().message.c_str());
      std::abort();
    }
    t.native = std::move(native).value();
    queued.emplace(key, std::move(t));
    return true;
  }

  // Moves a built module from the queue to the kept ones, or drops it when it got no code.
  std::optional<Tiers> settle(std::map<std::string, Tiers>::iterator it) {
    std::optional<Tiers> t;
    if (engine::compiled::status(*it->second.native).state == engine::compiled::State::Ready) {
      if (kept.size() >= kKeptModules) kept.clear();
      t = kept.emplace(it->first, it->second).first->second;
    }
    queued.erase(it);
    return t;
  }

  // Both tiers of a module, or none when it does not seal, gets no compiled code, or its code
  // is not ready within this input's wait.
  std::optional<Tiers> tiers(const std::vector<uint8_t>& bytes) {
    const std::string key(bytes.begin(), bytes.end());
    if (auto it = kept.find(key); it != kept.end()) return it->second;
    if (!queue(bytes)) return std::nullopt;
    auto it = queued.find(key);
    if (it == queued.end()) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    const auto wait = missed < kMissedWaits ? kInputWait : std::chrono::seconds(0);
    if (!engine::compiled::wait(*it->second.native, wait)) {
      missed += std::chrono::steady_clock::now() - started;
      return std::nullopt;
    }
    return settle(it);
  }
};

struct Call {
  std::string name;
  engine::Signature sig;
  std::vector<uint64_t> args;
};

// Instantiates, then makes the calls in order; the first failure ends the run.
std::vector<Outcome> run(TierEngine& tier, const std::shared_ptr<const engine::Prepared>& m,
                         const std::vector<Call>& calls, const std::vector<uint8_t>& input) {
  std::vector<Outcome> outcomes;
  engine::Store store(tier.eng);
  store.set_memory_limiter([](uint64_t, uint64_t want) { return want <= 8 * 65536; });
  const uint64_t budget = 300'000;
  store.set_fuel(budget);
  auto record = [&](const engine::Result<>& done, uint64_t result) {
    Outcome o;
    if (!done) {
      o.failed = true;
      o.kind = done.error().kind;
      o.message = category(done.error().message);
    }
    o.result = result;
    o.fuel_used = budget - store.fuel();
    o.memory = store.memory_size();
    outcomes.push_back(o);
    return done.ok();
  };
  if (!record(store.instantiate(m), 0)) return outcomes;
  for (const Call& c : calls) {
    auto f = store.func(c.name, c.sig);
    if (!f) continue;  // the module has no such export: the same on both tiers, by the seal
    std::vector<uint64_t> args = c.args;
    if (c.name == "run" && c.sig.results.empty() && !outcomes.empty()) {
      // The cast's convention: the input at what alloc returned.
      args = {outcomes.back().result, input.size()};
      if (auto w = store.write_memory(args[0], input.data(), input.size()); !w) {
        record(w, 0);
        return outcomes;
      }
    }
    std::vector<uint64_t> out;
    if (!record(store.call(*f, args, &out), out.empty() ? 0 : out[0])) return outcomes;
  }
  return outcomes;
}

// The module an input stands for and the calls made on it; none for an input too large.
struct Case {
  std::vector<uint8_t> module;
  std::vector<Call> calls;
};
const std::vector<uint8_t> kInput = {'f', 'u', 'z', 'z', 0, 1, 2, 3};

std::optional<Case> case_of(const uint8_t* data, size_t size) {
  Case c;
  if (is_binary(data, size) || is_text(data, size)) {
    if (size > kMaxModuleBytes) return std::nullopt;
    c.module.assign(data, data + size);
    c.calls = {{"alloc", {{ValType::I32}, {ValType::I32}}, {kInput.size()}},
               {"run", {{ValType::I32, ValType::I32}, {}}, {}},
               {"get", {{}, {ValType::I32}}, {}}};
    return c;
  }
  if (size > kMaxGeneratorBytes) return std::nullopt;
  uint32_t a = 0, b = 0;
  if (size >= 8) {
    std::memcpy(&a, data, 4);
    std::memcpy(&b, data + 4, 4);
    data += 8;
    size -= 8;
  }
  const std::string text = fuzz::ModuleGenerator(data, size).module();
  c.module.assign(text.begin(), text.end());
  c.calls = {{"run", {{ValType::I32, ValType::I32}, {ValType::I32}}, {a, b}}};
  return c;
}

}  // namespace

Fixture& fixture() {
  static Fixture fx;
  return fx;
}

// Before libFuzzer's clock starts: the first build (see Fixture), then the builds of the empty
// input's module and of every seed, queued in the order libFuzzer runs them (smallest first,
// as the build lane takes them), so that their code is being built while the first inputs run.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  Fixture& fx = fixture();
  const uint8_t none = 0;
  if (auto c = case_of(&none, 0)) fx.queue(c->module);
  std::vector<std::pair<uintmax_t, std::filesystem::path>> seeds;
  for (int i = 1; i < *argc; ++i) {
    std::error_code ec;
    if ((*argv)[i][0] == '-' || !std::filesystem::is_directory((*argv)[i], ec)) continue;
    for (const auto& entry : std::filesystem::directory_iterator((*argv)[i], ec))
      if (entry.is_regular_file(ec)) seeds.emplace_back(entry.file_size(ec), entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  for (const auto& [size, path] : seeds) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (auto c = case_of(bytes.data(), bytes.size())) fx.queue(c->module);
  }
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// A whole binary module keeps its sections: only bytes inside its code section change (opcodes,
// immediates, branch depths), so most mutants still parse and many still validate. Anything else
// takes libFuzzer's own mutations.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  if (!is_binary(data, size)) return LLVMFuzzerMutate(data, size, max_size);
  size_t p = 8, code = 0, code_end = 0;
  while (p < size) {
    const uint8_t id = data[p++];
    uint64_t len = 0;
    for (int shift = 0; p < size && shift < 35; shift += 7) {
      const uint8_t c = data[p++];
      len |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) break;
    }
    if (len > size - p) break;
    if (id == 10) code = p, code_end = p + len;
    p += len;
  }
  if (code_end <= code) return LLVMFuzzerMutate(data, size, max_size);
  std::minstd_rand rng(seed);
  for (int n = 1 + rng() % 4; n > 0; --n) {
    uint8_t& b = data[code + rng() % (code_end - code)];
    switch (rng() % 3) {
      case 0: b = static_cast<uint8_t>(rng()); break;
      case 1: ++b; break;
      default: --b; break;
    }
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = fixture();
  ++fx.inputs;
  const std::optional<Case> c = case_of(data, size);
  if (!c) return 0;
  const std::optional<Tiers> t = fx.tiers(c->module);
  if (!t) return 0;
  const std::vector<Outcome> as = run(fx.interpreter, t->interpreted, c->calls, kInput);
  const std::vector<Outcome> bs = run(fx.compiler, t->native, c->calls, kInput);
  for (size_t i = 0; i < std::max(as.size(), bs.size()); ++i) {
    const Outcome a = i < as.size() ? as[i] : Outcome{};
    const Outcome b = i < bs.size() ? bs[i] : Outcome{};
    if (as.size() == bs.size() && a.failed == b.failed && a.kind == b.kind && a.message == b.message &&
        a.result == b.result && a.fuel_used == b.fuel_used && a.memory == b.memory)
      continue;
    std::fprintf(stderr,
                 "tiers disagree at step %zu (0: instantiation):\n  interpreter: failed %d kind %d '%s' result %llu fuel %llu memory %llu\n"
                 "  compiled:    failed %d kind %d '%s' result %llu fuel %llu memory %llu\n",
                 i, a.failed, static_cast<int>(a.kind), a.message.c_str(), static_cast<unsigned long long>(a.result),
                 static_cast<unsigned long long>(a.fuel_used), static_cast<unsigned long long>(a.memory), b.failed,
                 static_cast<int>(b.kind), b.message.c_str(), static_cast<unsigned long long>(b.result),
                 static_cast<unsigned long long>(b.fuel_used), static_cast<unsigned long long>(b.memory));
    std::abort();
  }
  ++fx.compared;
  return 0;
}
