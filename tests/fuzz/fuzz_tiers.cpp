// The same module on both tiers: the interpreter and the compiled code must agree on every
// instantiation (start functions included) and call: the result, the fuel used, the memory size
// and the trap. An input is either a whole module (the seeds are the test fixtures and the
// hostile modules; mutations change only the bytes inside its code section, so most stay
// modules) or, for any other bytes, two arguments and the description of a generated module
// (module_generator.h), so that every mutation is a valid module with loops, tables, memory and
// a start function. Each new module costs a C build; modules seen before are kept.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
constexpr size_t kKeptModules = 64;  // each holds loaded code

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
  std::map<std::string, Tiers> kept;  // by module bytes

  Fixture() {
    // The build's threads keep state of their own that the leak check of a single input would
    // take for a leak: one build before the first input.
    if (!tiers(std::vector<uint8_t>{'(', 'm', 'o', 'd', 'u', 'l', 'e', ')'})) {
      std::fprintf(stderr, "no compiled tier to compare with: %s\n",
                   engine::compiled::describe(compiler.eng->config().compiled).c_str());
      std::abort();
    }
  }

  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(cache_dir).parent_path(), ec);
  }

  // Both tiers of a module, or none when it does not seal or gets no compiled code.
  std::optional<Tiers> tiers(const std::vector<uint8_t>& bytes) {
    const std::string key(bytes.begin(), bytes.end());
    if (auto it = kept.find(key); it != kept.end()) return it->second;
    Tiers t;
    auto interpreted = engine::Prepared::compile(*interpreter.linker, bytes);
    if (!interpreted) return std::nullopt;
    t.interpreted = std::move(interpreted).value();
    auto native = engine::Prepared::compile(*compiler.linker, bytes);
    if (!native) {
      std::fprintf(stderr, "sealed once but not twice: %s\n", native.error().message.c_str());
      std::abort();
    }
    t.native = std::move(native).value();
    engine::compiled::wait(*t.native, std::chrono::minutes(5));
    if (engine::compiled::status(*t.native).state != engine::compiled::State::Ready) return std::nullopt;
    if (kept.size() >= kKeptModules) kept.clear();
    kept.emplace(key, t);
    return t;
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

}  // namespace

Fixture& fixture() {
  static Fixture fx;
  return fx;
}

// The compiled code is built before the first input: the build's threads keep state of their own
// that the leak check of a single input would take for a leak.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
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
  std::vector<uint8_t> module;
  std::vector<Call> calls;
  const std::vector<uint8_t> input = {'f', 'u', 'z', 'z', 0, 1, 2, 3};
  if (is_binary(data, size) || is_text(data, size)) {
    if (size > kMaxModuleBytes) return 0;
    module.assign(data, data + size);
    calls = {{"alloc", {{ValType::I32}, {ValType::I32}}, {input.size()}},
             {"run", {{ValType::I32, ValType::I32}, {}}, {}},
             {"get", {{}, {ValType::I32}}, {}}};
  } else {
    if (size > kMaxGeneratorBytes) return 0;
    uint32_t a = 0, b = 0;
    if (size >= 8) {
      std::memcpy(&a, data, 4);
      std::memcpy(&b, data + 4, 4);
      data += 8;
      size -= 8;
    }
    const std::string text = fuzz::ModuleGenerator(data, size).module();
    module.assign(text.begin(), text.end());
    calls = {{"run", {{ValType::I32, ValType::I32}, {ValType::I32}}, {a, b}}};
  }
  const std::optional<Tiers> t = fx.tiers(module);
  if (!t) return 0;
  const std::vector<Outcome> as = run(fx.interpreter, t->interpreted, calls, input);
  const std::vector<Outcome> bs = run(fx.compiler, t->native, calls, input);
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
  return 0;
}
