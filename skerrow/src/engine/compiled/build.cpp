// Building, caching and loading compiled modules. Background workers build modules in child
// processes started without a shell (wasm2c, then the C compiler), bounded in memory and CPU
// time, so a slow compile never blocks a cast. The cache is a folder only the user can write;
// every file's digest is checked before the code is loaded, the bytes that were checked are the
// bytes that get loaded (through a memory file), and the code must be the module's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "cache.h"
#include "child.h"
#include "compiled.h"
#include "guest_runtime.h"
#include "probe.h"
#include "split.h"
#include "toolchain.h"
#include "translate.h"

namespace engine::compiled {

extern const char* const kRuntimeHeader;
extern const char* const kAbiHeader;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Nothing here has a destructor: the background worker may still be running while the
// program's static objects are torn down (it is stopped by an exit handler first).
constexpr const char* kCompileFlags[] = {
    "-fPIC", "-shared", "-std=gnu11", "-fvisibility=hidden",
    // Results must not depend on the compiler: no fused multiply-add, no aliasing guesses.
    "-ffp-contract=off", "-fno-strict-aliasing",
    // A frame larger than the guard page touches it instead of jumping past it.
    "-fstack-clash-protection", "-DNDEBUG", "-w", "-I.", "-Wl,-z,defs", "-Wl,-z,now"};

// Modules up to this size (the metered binary) build in a lane of their own, so that they never
// wait behind a large module's minutes of compiling.
constexpr size_t kSmallModuleBytes = 64 * 1024;
// Above this size one translation unit at -O2 costs gcc minutes and more than a gigabyte (SQLite,
// 1.7 MB metered: 190-225 s of CPU, 1.44 GB). Split into four units compiled side by side at -O1
// it took 75 s of CPU, 36 s on a loaded machine and 435 MB in its largest process; -O2 in four
// units halved the memory but not the CPU time.
constexpr size_t kLargeModuleBytes = 256 * 1024;
constexpr size_t kMostParts = 4;
constexpr const char* kLargeModuleOptimisation = "-O1";

// Bounds of each process of a build. A module within the sealing limits must not take the
// machine's memory (1 GiB of address space is twice what SQLite's largest part needs), and a
// build must finish on a busy machine that gives it a sliver of a core, so CPU time, not wall
// time, is bounded; the wall limit is only a backstop.
constexpr uint64_t kDefaultMemoryBound = 1024ull << 20;
constexpr uint64_t kDefaultCpuBound = 600;
constexpr auto kWallBackstop = std::chrono::hours(2);

// The build folders in the temporary folder, which other users' programs share.
constexpr const char* kTempBuildPrefix = "skerrow-build-";

// The object says which translation it was built from: a cached object is taken only for the
// key it was built for, even when its digest file vouches for its bytes.
constexpr const char* kIdentityMarker = "skerrow-translation:";

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

ChildLimits limits_of(const Settings& s) {
  ChildLimits l;
  l.memory_bytes = s.memory_limit_bytes ? s.memory_limit_bytes : kDefaultMemoryBound;
  l.cpu_seconds = s.cpu_limit_seconds ? s.cpu_limit_seconds : kDefaultCpuBound;
  l.wall = kWallBackstop;
  return l;
}

// Set when the program exits: builds give up and their process trees are killed.
std::atomic<bool> g_stopping{false};

// ---- loading ----

// The object was built for this key: its marker is in its bytes (looked for before any of its
// code runs) and its exports are those of the translation.
bool names_key(const std::vector<uint8_t>& so, const std::string& key) {
  const std::string marker = kIdentityMarker + key;
  return std::search(so.begin(), so.end(), marker.begin(), marker.end()) != so.end();
}

bool matches_translation(const Code& code, const std::string& key, const Translation& tr, bool metered) {
  const auto* id = static_cast<const char*>(dlsym(code.handle, "sk_translation"));
  const sk_module_api& api = *code.api;
  if (!id || std::strcmp(id, (kIdentityMarker + key).c_str()) != 0) return false;
  if (api.export_count != tr.exports.size() || (api.fuel != nullptr) != metered || (api.stack != nullptr) != metered)
    return false;
  for (size_t i = 0; i < tr.exports.size(); ++i) {
    const ExportInfo& want = tr.exports[i];
    const sk_export& got = api.exports[i];
    const bool same = want.kind == ExportInfo::Kind::Func     ? got.kind == SK_EXPORT_FUNC && (got.call != nullptr) == want.callable
                      : want.kind == ExportInfo::Kind::Memory ? got.kind == SK_EXPORT_MEMORY && got.memory != nullptr
                                                              : got.kind == SK_EXPORT_OTHER;
    if (!same) return false;
  }
  return true;
}

std::unique_ptr<Code> load(const std::vector<uint8_t>& so, std::string* error) {
  const int fd = memfd_create("skerrow-module", MFD_CLOEXEC);
  if (fd < 0) {
    *error = "memfd_create failed";
    return nullptr;
  }
  size_t done = 0;
  while (done < so.size()) {
    const ssize_t n = write(fd, so.data() + done, so.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  void* handle = nullptr;
  if (done == so.size()) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) *error = std::string("dlopen: ") + dlerror();
  } else {
    *error = "writing the code to memory failed";
  }
  if (!handle) {
    close(fd);
    return nullptr;
  }
  // The loader knows objects by their path: the memory file stays open while its code is
  // loaded, so no other module is ever loaded under the same /proc/self/fd name.
  auto code = std::make_unique<Code>();
  code->handle = handle;
  code->fd = fd;
  code->api = static_cast<const sk_module_api*>(dlsym(handle, "sk_module"));
  if (!code->api || code->api->abi != SK_ABI_VERSION || code->api->instance_size == 0) {
    *error = "the compiled code does not match this program";
    return nullptr;
  }
  return code;
}

// Loads an object built for `key` from `tr`, or says why not.
std::unique_ptr<Code> load_checked(const std::vector<uint8_t>& so, const std::string& key, Translation& tr,
                                   bool metered, std::string* error) {
  if (!names_key(so, key)) {
    *error = "the compiled code was built for another module";
    return nullptr;
  }
  auto code = load(so, error);
  if (!code) return nullptr;
  if (!matches_translation(*code, key, tr, metered)) {
    *error = "the compiled code's exports do not match the module";
    return nullptr;
  }
  code->api->bind(&host_api());
  code->exports = tr.exports;
  return code;
}

// ---- one build ----

struct Built {
  std::unique_ptr<Code> code;
  Status status;
};

Built unavailable(std::string why) {
  Built b;
  b.status = Status{State::Unavailable, std::move(why), false, 0, 0};
  return b;
}

// What a build needs, found when the module was sealed.
struct Inputs {
  Translation tr;
  bool metered = true;
  size_t metered_bytes = 0;  // the size of the module's metered form, which orders the builds
  std::string key;
  std::vector<std::string> flags;
  size_t parts = 1;  // translation units compiled side by side
  double translate_seconds = 0;
};

// A large module's C is split so that several compilers share it: each needs a fraction of the
// memory, and the build ends sooner on a machine with cores to spare.
size_t parts_for(size_t wasm_bytes) {
  if (wasm_bytes <= kLargeModuleBytes) return 1;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({kMostParts, cores, 1 + wasm_bytes / kLargeModuleBytes});
}

// Compiles the parts of a split translation side by side; the object files on success.
std::vector<std::string> compile_parts(const std::vector<std::string>& units, const std::string& work,
                                       const Toolchain& tools, const Inputs& in, const ChildLimits& limits,
                                       ChildResult* failure) {
  std::vector<ChildResult> results(units.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < units.size(); ++i)
    threads.emplace_back([&, i] {
      // What a thread throws would end the program: a part that cannot be started fails the build.
      try {
        const std::string name = "m" + std::to_string(i);
        std::vector<std::string> cc = {tools.compiler};
        cc.insert(cc.end(), in.flags.begin(), in.flags.end());
        cc.insert(cc.end(), {"-c", name + ".c", "-o", name + ".o"});
        results[i] = run_child(cc, work, limits, g_stopping);
      } catch (...) {
        results[i].output = "out of memory";
      }
    });
  for (std::thread& t : threads) t.join();
  std::vector<std::string> objects;
  for (size_t i = 0; i < units.size(); ++i) {
    if (!results[i].ran()) {
      *failure = results[i];
      return {};
    }
    objects.push_back("m" + std::to_string(i) + ".o");
  }
  return objects;
}

// wasm2c notes a failed write of its output on standard error ("fwrite size=6 failed, errno=28")
// and still exits 0, its C cut short: the error number, 0 when it says nothing of the kind.
int write_error_of(const std::string& output) {
  constexpr std::string_view kFailed = "failed, errno=";
  const size_t at = output.find(kFailed);
  if (at == std::string::npos) return 0;
  const int error = std::atoi(output.c_str() + at + kFailed.size());
  return error > 0 ? error : EIO;
}

// A tool's words for a disk that cannot take its output: full, or the user's quota on it used up.
bool says_disk_full(const std::string& output) {
  return output.find("No space left on device") != std::string::npos ||
         output.find("Disk quota exceeded") != std::string::npos;
}

struct Compiled {
  std::vector<uint8_t> so;
  std::string error;       // empty on success
  bool no_space = false;   // the folder could not take the build (a full disk): worth another try elsewhere
  bool lasting = false;    // the same tools would fail the same way on this module, in any process
};

// Translates and compiles in a fresh folder under `parent`.
Compiled compile_in(const std::string& parent, const std::string& prefix, const Toolchain& tools, const Inputs& in,
                    const ChildLimits& limits) {
  Compiled c;
  remove_abandoned_build_folders(parent, prefix);
  auto folder = BuildFolder::make(parent, prefix);
  if (!folder) {
    c.error = "no folder to build in under " + parent;
    c.no_space = true;
    return c;
  }
  const std::string& work = folder->path();
  const std::string id = std::string("__attribute__((visibility(\"default\"))) const char sk_translation[] = \"") +
                         kIdentityMarker + in.key + "\";\n";
  if (!write_build_file(work + "/m.wasm", in.tr.wasm.data(), in.tr.wasm.size()) ||
      !write_build_file(work + "/wasm-rt.h", kRuntimeHeader, std::strlen(kRuntimeHeader)) ||
      !write_build_file(work + "/abi.h", kAbiHeader, std::strlen(kAbiHeader)) ||
      !write_build_file(work + "/glue.c", in.tr.glue.data(), in.tr.glue.size()) ||
      !write_build_file(work + "/id.c", id.data(), id.size())) {
    c.error = "cannot write the build files under " + parent;
    c.no_space = true;
    return c;
  }
  // Only what the module caused is recorded: a bound the build was seen to reach, or an error
  // the tool reports while a small good input passes through it at that moment (`works`). A
  // tool that cannot run its own programs, or a failure the small input meets too, is the
  // tools' or the machine's, and the next start tries again.
  auto failed = [&](const std::string& what, const ChildResult& r, const std::function<bool()>& works) {
    c.no_space = says_disk_full(r.output);
    Fault fault = fault_of(r);
    if (fault == Fault::Uncertain) fault = !c.no_space && !g_stopping && works() ? Fault::Input : Fault::Elsewhere;
    c.error = describe_failure(what, r, limits, fault);
    c.lasting = !c.no_space && fault == Fault::Input;
    return c;
  };
  auto translator_ok = [&] { return translator_works(tools.translator, work, limits, g_stopping); };
  auto compiler_ok = [&] { return compiler_works(tools.compiler, in.flags, work, limits, g_stopping); };
  const ChildResult w2c = run_child({tools.translator, "m.wasm", "-n", kModuleName, "-o", "m.c"}, work, limits, g_stopping);
  if (!w2c.ran()) return failed("wasm2c", w2c, translator_ok);
  if (const int error = write_error_of(w2c.output)) {
    c.error = "wasm2c could not write the module's C: " + std::string(std::strerror(error)) + kNotTheModule;
    c.no_space = error == ENOSPC || error == EDQUOT;
    return c;
  }
  if (std::string why = adapt_translated(work + "/m.c"); !why.empty()) {
    c.error = why;
    return c;
  }
  std::vector<std::string> sources = {"m.c"};
  if (in.parts > 1) {
    std::ifstream whole(work + "/m.c", std::ios::binary);
    const std::vector<std::string> units =
        split_translation(std::string(std::istreambuf_iterator<char>(whole), {}), in.parts);
    for (size_t i = 0; i < units.size(); ++i) {
      if (!write_build_file(work + "/m" + std::to_string(i) + ".c", units[i].data(), units[i].size())) {
        c.error = "cannot write the build files under " + parent;
        c.no_space = true;
        return c;
      }
    }
    if (!units.empty()) {
      ChildResult failure;
      sources = compile_parts(units, work, tools, in, limits, &failure);
      if (sources.empty()) return failed("the C compiler", failure, compiler_ok);
    }
  }
  std::vector<std::string> cc = {tools.compiler};
  cc.insert(cc.end(), in.flags.begin(), in.flags.end());
  cc.insert(cc.end(), sources.begin(), sources.end());
  cc.insert(cc.end(), {"glue.c", "id.c", "-o", "m.so", "-lm"});
  const ChildResult compiled = run_child(cc, work, limits, g_stopping);
  if (!compiled.ran()) return failed("the C compiler", compiled, compiler_ok);
  // The compiler leaves the object as the umask says (often group-writable on Debian): inside
  // the private build folder it is made the user's alone before the same checks as the cache's.
  chmod((work + "/m.so").c_str(), 0600);
  if (!read_private_file(work + "/m.so", kMostCodeBytes, &c.so)) c.error = "the compiled code cannot be read";
  return c;
}

// The bounds a build runs under, as a failed build's record names them: a build that failed
// under other bounds is tried again.
std::string bounds_of(const ChildLimits& limits) {
  return "memory " + std::to_string(limits.memory_bytes) + " cpu " + std::to_string(limits.cpu_seconds);
}

// The cache's key of a module's code: everything the object depends on.
std::string key_of(const Inputs& in, const Toolchain& tools) {
  std::string key_text = "abi " + std::to_string(SK_ABI_VERSION) + "\n" + tools.identity + "\n";
  key_text += "parts " + std::to_string(in.parts) + "\n";
  for (const std::string& f : in.flags) key_text += f + " ";
  key_text += "\n" + sha256_hex(kRuntimeHeader, std::strlen(kRuntimeHeader)) + sha256_hex(kAbiHeader, std::strlen(kAbiHeader));
  key_text += "\n" + sha256_hex(in.tr.glue.data(), in.tr.glue.size()) + sha256_hex(in.tr.wasm.data(), in.tr.wasm.size());
  return sha256_hex(key_text.data(), key_text.size());
}

// What the cache folder `dir` knows of the module's build: its code, loaded, or that a build
// under the same bounds failed for good. Nothing when it must be built.
std::optional<Built> from_cache(const std::string& dir, Inputs& in, const Settings& settings) {
  std::vector<uint8_t> so;
  if (read_cached(dir, in.key, &so) == Cached::Found) {
    const auto load_start = SteadyClock::now();
    std::string error;
    if (auto code = load_checked(so, in.key, in.tr, in.metered, &error)) {
      Built b;
      b.code = std::move(code);
      b.status = Status{State::Ready, "compiled code loaded from the cache", true, 0, seconds_since(load_start)};
      return b;
    }
    drop_cached(dir, in.key);
  }
  if (auto why = read_failed(dir, in.key, bounds_of(limits_of(settings))))
    return unavailable(*why + " (in an earlier build; tried again when the tools or their bounds change)");
  return std::nullopt;
}

// What sealing finds out before any build, quickly enough for every seal: whether the module can
// be compiled at all, and its code when the cache has it, so that a module built before runs
// compiled from its first cast. No tool is run: when the cache folder does not say who the tools
// are, the build finds out. Nothing when it must be built; `in` then holds what the build needs.
std::optional<Built> look_up(const std::vector<uint8_t>& metered_wasm, bool metered, uint32_t fuel_global,
                             uint32_t stack_global, const Settings& settings, Inputs* in) {
  if (!settings.enabled) return unavailable("the compiled tier is turned off");
  const std::string& dir = settings.cache_dir;
  const bool cache_usable = check_cache_folder(dir).empty();
  const Toolchain tools = known_toolchain(settings, cache_usable ? dir : "");
  if (!tools.missing.empty()) return unavailable(tools.missing);
  const auto started = SteadyClock::now();
  in->tr = translate(metered_wasm, metered, fuel_global, stack_global);
  if (!in->tr.refused.empty()) return unavailable(in->tr.refused);
  in->translate_seconds = seconds_since(started);
  in->metered = metered;
  in->metered_bytes = metered_wasm.size();
  in->flags = {metered_wasm.size() > kLargeModuleBytes ? kLargeModuleOptimisation : "-O2"};
  in->flags.insert(in->flags.end(), std::begin(kCompileFlags), std::end(kCompileFlags));
  in->parts = parts_for(metered_wasm.size());
  if (tools.identity.empty()) return std::nullopt;
  in->key = key_of(*in, tools);
  return cache_usable ? from_cache(dir, *in, settings) : std::nullopt;
}

// Compiles a module the cache did not have, caches its code and loads it. A build that fails
// for good is recorded in the cache, so that later processes start no compiler for it.
Built build(Inputs& in, const Settings& settings) {
  const auto started = SteadyClock::now();
  // Beside the cache, so that a large build does not fill a memory-backed /tmp; in a private
  // temporary folder when the cache cannot be used or its disk is full.
  const std::string& dir = settings.cache_dir;
  std::string not_cached = check_cache_folder(dir);
  // A killed program's temporary build folder is the next build's to remove, wherever that one
  // builds: most builds never go near the temporary folder.
  remove_abandoned_build_folders(temp_dir(), kTempBuildPrefix);
  const Toolchain tools = asked_toolchain(settings, not_cached.empty() ? dir : "", g_stopping);
  if (!tools.missing.empty()) return unavailable(tools.missing);
  if (in.key.empty()) {
    in.key = key_of(in, tools);
    if (not_cached.empty())
      if (auto found = from_cache(dir, in, settings)) return std::move(*found);
  }
  const ChildLimits limits = limits_of(settings);
  Compiled c;
  if (not_cached.empty()) c = compile_in(dir, "build-", tools, in, limits);
  if (!not_cached.empty() || c.no_space) {
    if (c.no_space) not_cached = "cannot write into " + dir;
    c = compile_in(temp_dir(), kTempBuildPrefix, tools, in, limits);
  }
  if (!c.error.empty()) {
    // Not when the program is ending: its compilers were killed, and nothing is known.
    if (c.lasting && not_cached.empty() && !g_stopping) store_failed(dir, in.key, bounds_of(limits), c.error);
    return unavailable(c.error);
  }
  const double build_seconds = in.translate_seconds + seconds_since(started);
  if (not_cached.empty()) {
    if (!store_cached(dir, in.key, c.so)) not_cached = "cannot write into " + dir;
    drop_failed(dir, in.key);  // a failure under other bounds
  }
  const auto load_start = SteadyClock::now();
  std::string error;
  auto code = load_checked(c.so, in.key, in.tr, in.metered, &error);
  if (!code) return unavailable("loading the compiled code failed: " + error);
  Built b;
  b.code = std::move(code);
  b.status = Status{State::Ready,
                    "compiled by " + tools.compiler_name + (not_cached.empty() ? "" : " (not cached: " + not_cached + ")"),
                    false, build_seconds, seconds_since(load_start)};
  return b;
}

// Whatever a lookup or a build throws (memory running out) leaves the module on the
// interpreter, with the reason, and never reaches the top of a thread, which would end the
// program.
template <typename F>
auto guarded(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return unavailable("not enough memory for the compiled code");
  } catch (const std::exception& e) {
    return unavailable(std::string("building the compiled code failed: ") + e.what());
  } catch (...) {
    return unavailable("building the compiled code failed");
  }
}

// ---- the background workers ----

struct Job {
  std::weak_ptr<Slot> slot;
  Inputs in;
  Settings settings;
};

// One thread building one module at a time, the smallest waiting module first.
struct Lane {
  std::vector<Job> jobs;
  bool started = false;
  bool running = false;  // the thread is alive
};

struct Worker;
Worker& worker();

// Two lanes: small modules never queue behind a large one, and at most two compilers run.
struct Worker {
  std::mutex mu;
  std::condition_variable wake;
  Lane lanes[2];  // small, large

  void push(Job job) {
    std::lock_guard<std::mutex> lock(mu);
    if (g_stopping) return;
    static bool exit_hooks = false;
    if (!exit_hooks) {
      exit_hooks = true;
      // At exit, normal or quick, the workers stop before the static objects they use are torn
      // down: a compile in progress is killed rather than waited for.
      std::atexit([] { worker().stop(); });
      std::at_quick_exit([] { worker().stop(); });
    }
    Lane& lane = lanes[job.in.metered_bytes > kSmallModuleBytes ? 1 : 0];
    lane.jobs.push_back(std::move(job));
    if (!lane.started) {
      lane.started = true;
      lane.running = true;
      std::thread([this, &lane] { run(lane); }).detach();
    }
    wake.notify_all();
  }

  void stop() {
    std::unique_lock<std::mutex> lock(mu);
    g_stopping = true;
    for (Lane& lane : lanes) lane.jobs.clear();
    wake.notify_all();
    wake.wait_for(lock, std::chrono::seconds(10), [&] { return !lanes[0].running && !lanes[1].running; });
  }

  void run(Lane& lane) {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu);
        wake.wait(lock, [&] { return !lane.jobs.empty() || g_stopping; });
        if (g_stopping) {
          OPENSSL_thread_stop();  // this thread's digest state goes before the program's end
          lane.running = false;
          wake.notify_all();
          return;
        }
        auto smallest = std::min_element(lane.jobs.begin(), lane.jobs.end(),
                                         [](const Job& a, const Job& b) { return a.in.metered_bytes < b.in.metered_bytes; });
        job = std::move(*smallest);
        lane.jobs.erase(smallest);
      }
      // A module nobody holds any more is not worth a compile.
      if (job.slot.expired()) continue;
      Built b = guarded([&] { return build(job.in, job.settings); });
      if (auto slot = job.slot.lock()) slot->finish(std::move(b.code), std::move(b.status));
    }
  }
};

Worker& worker() {
  static Worker* w = new Worker();  // never destroyed: its thread may outlive main
  return *w;
}

std::mutex g_seen_mu;
std::string& last_unavailable() {
  static std::string* text = new std::string();
  return *text;
}
std::atomic<bool> g_seen_compiled{false}, g_seen_interpreted{false};

}  // namespace

Code::~Code() {
  if (handle) dlclose(handle);
  if (fd >= 0) close(fd);
}

Status Slot::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool Slot::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return done_.wait_for(lock, timeout, [&] { return status_.state != State::Pending; });
}

void Slot::finish(std::unique_ptr<Code> code, Status status) {
  if (status.state == State::Unavailable) {
    std::lock_guard<std::mutex> lock(g_seen_mu);
    last_unavailable() = status.detail;
  }
  std::lock_guard<std::mutex> lock(mu_);
  code_ = std::move(code);
  status_ = std::move(status);
  ready_.store(code_.get(), std::memory_order_release);
  done_.notify_all();
}

Settings settings_from_environment() {
  Settings s;
  const char* on = std::getenv("SKERROW_COMPILED");
  s.enabled = !(on && std::string(on) == "0");
  s.cache_dir = default_cache_dir();
  return s;
}

std::shared_ptr<Slot> request(const Settings& settings, std::vector<uint8_t> metered_wasm, bool metered,
                              uint32_t fuel_global, uint32_t stack_global) {
  auto slot = std::make_shared<Slot>();
  Inputs in;
  std::optional<Built> found =
      guarded([&] { return look_up(metered_wasm, metered, fuel_global, stack_global, settings, &in); });
  if (found) {
    slot->finish(std::move(found->code), std::move(found->status));
    return slot;
  }
  worker().push(Job{slot, std::move(in), settings});
  return slot;
}

Status status(const Prepared& module) {
  auto slot = slot_of(module);
  return slot ? slot->status() : Status{State::Unavailable, "not requested", false, 0, 0};
}

bool wait(const Prepared& module, std::chrono::milliseconds timeout) {
  auto slot = slot_of(module);
  return !slot || slot->wait(timeout);
}

Status build_now(const Settings& settings, const std::vector<uint8_t>& metered_wasm, bool metered,
                 uint32_t fuel_global, uint32_t stack_global) {
  Inputs in;
  std::optional<Built> found = look_up(metered_wasm, metered, fuel_global, stack_global, settings, &in);
  return found ? found->status : build(in, settings).status;
}

void count_instance(bool compiled) {
  std::atomic<bool>& flag = compiled ? g_seen_compiled : g_seen_interpreted;
  if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
}

std::string describe_tier(Tier tier, const Prepared& module) {
  if (tier == Tier::Compiled) return status(module).from_cache ? "compiled code loaded from the cache" : "compiled code";
  if (tier == Tier::None) return "no instance";
  const Status st = status(module);
  return "interpreter: " + (st.state == State::Ready ? std::string("compiled code ready for the next cast") : st.detail);
}

TiersSeen tiers_seen() { return {g_seen_compiled.load(), g_seen_interpreted.load()}; }

std::string describe(const Settings& settings) {
  const TiersSeen seen = tiers_seen();
  std::string text = "sandbox tier: ";
  if (!seen.compiled && !seen.interpreted) text += "no cast yet";
  else if (seen.compiled && seen.interpreted) text += "compiled code and the interpreter";
  else text += seen.compiled ? "compiled code" : "interpreter";
  if (!settings.enabled) return text + " (compiled tier turned off)";
  std::lock_guard<std::mutex> lock(g_seen_mu);
  if (!last_unavailable().empty()) text += " (last module not compiled: " + last_unavailable() + ")";
  return text;
}

}  // namespace engine::compiled
