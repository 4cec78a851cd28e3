// Building, caching and loading compiled modules. One background worker builds one module at a
// time, in child processes started without a shell (wasm2c, then the C compiler at -O2), so a
// slow compile never blocks a cast and never runs beside another. The cache is a folder only
// the user can write; every file's digest is checked before the code is loaded, and the bytes
// that were checked are the bytes that get loaded (through a memory file).
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "compiled.h"
#include "guest_runtime.h"
#include "translate.h"

namespace engine::compiled {

extern const char* const kRuntimeHeader;
extern const char* const kAbiHeader;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Nothing here has a destructor: the background worker may still be running while the
// program's static objects are torn down (it is stopped by an exit handler first).
constexpr const char* kCompileFlags[] = {
    "-O2", "-fPIC", "-shared", "-std=gnu11", "-fvisibility=hidden",
    // Results must not depend on the compiler: no fused multiply-add, no aliasing guesses.
    "-ffp-contract=off", "-fno-strict-aliasing",
    // A frame larger than the guard page touches it instead of jumping past it.
    "-fstack-clash-protection", "-DNDEBUG", "-w", "-I.", "-Wl,-z,defs", "-Wl,-z,now"};
constexpr auto kChildTimeout = std::chrono::minutes(10);
constexpr size_t kLogExcerpt = 400;

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

std::string sha256_hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// ---- settings ----

Settings from_environment() {
  Settings s;
  const char* on = std::getenv("SKERROW_COMPILED");
  s.enabled = !(on && std::string(on) == "0");
  return s;
}

std::mutex g_settings_mu;
Settings& settings_locked() {
  static Settings* s = new Settings(from_environment());
  return *s;
}

std::string default_cache_dir() {
  if (const char* d = std::getenv("SKERROW_CODE_CACHE"); d && *d) return d;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return std::string(x) + "/skerrow/code";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.cache/skerrow/code";
  return "";
}

// ---- child processes ----

std::string find_program(const std::string& configured, std::initializer_list<const char*> names) {
  auto runnable = [](const std::string& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; };
  if (!configured.empty()) return runnable(configured) ? configured : "";
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/bin:/bin";
  for (const char* name : names) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string dir = dirs.substr(start, end - start);
      if (!dir.empty() && runnable(dir + "/" + name)) return dir + "/" + name;
      start = end + 1;
    }
  }
  return "";
}

// Set when the program exits: builds give up and their children are killed.
std::atomic<bool> g_stopping{false};

struct ChildResult {
  bool ran = false;  // started and exited with status 0
  std::string output;
};

// Runs a program with its arguments (never through a shell) in `dir`, at a lower priority,
// with its output captured; it dies with the thread that started it.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& dir) {
  ChildResult result;
  const std::string log_path = dir + "/child.log";
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    result.output = "cannot open the build log";
    return result;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* path = std::getenv("PATH");
  std::vector<std::string> env_text = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "LC_ALL=C",
                                       "TMPDIR=" + dir};
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setpriority(PRIO_PROCESS, 0, 10);
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  close(log_fd);
  close(null_fd);
  if (pid < 0) {
    result.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
    return result;
  }
  const auto deadline = SteadyClock::now() + kChildTimeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (SteadyClock::now() > deadline || g_stopping.load()) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.output = argv[0] + std::string(g_stopping.load() ? " stopped: the program is ending" : " took too long");
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(log_path);
  result.output.assign(std::istreambuf_iterator<char>(in), {});
  if (result.output.size() > kLogExcerpt) result.output.resize(kLogExcerpt);
  result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// ---- the tools and their identity (part of the cache key) ----

struct Toolchain {
  std::string compiler, translator;
  std::string identity;  // empty when a tool is missing
  std::string missing;   // why not
  std::string compiler_name;
};

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

Toolchain toolchain(const Settings& settings) {
  static std::mutex mu;
  static auto* known = new std::map<std::pair<std::string, std::string>, Toolchain>();
  std::lock_guard<std::mutex> lock(mu);
  auto key = std::make_pair(settings.compiler, settings.translator);
  if (auto it = known->find(key); it != known->end()) return it->second;
  Toolchain t;
  t.compiler = find_program(settings.compiler, {"gcc", "cc"});
  t.translator = find_program(settings.translator, {"wasm2c"});
  if (t.compiler.empty()) {
    t.missing = "no C compiler found: install Debian's build-essential for the compiled tier";
  } else if (t.translator.empty()) {
    t.missing = "wasm2c not found: install Debian's wabt for the compiled tier";
  } else {
    char tmpl[] = "/tmp/skerrow-probe-XXXXXX";
    if (char* dir = mkdtemp(tmpl)) {
      ChildResult cc = run_child({t.compiler, "--version"}, dir);
      ChildResult w2c = run_child({t.translator, "--version"}, dir);
      fs::remove_all(dir);
      if (!cc.ran) t.missing = "the C compiler does not run: " + first_line(cc.output);
      else if (!w2c.ran) t.missing = "wasm2c does not run: " + first_line(w2c.output);
      else {
        t.compiler_name = first_line(cc.output);
        std::error_code ec;
        t.identity = fs::canonical(t.compiler, ec).string() + "|" + first_line(cc.output) + "|" +
                     fs::canonical(t.translator, ec).string() + "|" + first_line(w2c.output);
      }
    } else {
      t.missing = "no temporary folder for the compiled tier";
    }
  }
  known->emplace(key, t);
  return t;
}

// ---- the cache folder ----

// The folder exists, is a real folder owned by this user, and nobody else can write into it
// (or even read it). Returns the reason when it cannot be made so.
std::string private_folder(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return "no cache folder";
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return "cache folder " + dir + " cannot be created";
  if (!S_ISDIR(st.st_mode)) return "cache folder " + dir + " is not a folder";
  if (st.st_uid != geteuid()) return "cache folder " + dir + " belongs to another user";
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) return "cache folder " + dir + " cannot be made private";
  return "";
}

// Reads a cache file: a regular file of this user that nobody else can write.
bool read_private_file(const std::string& path, std::vector<uint8_t>* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022);
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < out->size()) {
      const ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n <= 0) ok = false;
      else got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

bool write_private_file(const std::string& dir, const std::string& name, const void* data, size_t size) {
  std::string tmp = dir + "/.tmp-XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  close(fd);
  ok = ok && rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// The shared object in the cache, when its digest file vouches for every byte of it.
enum class Cached { Missing, Refused, Found };
Cached read_cached(const std::string& dir, const std::string& key, std::vector<uint8_t>* so) {
  const std::string so_path = dir + "/" + key + ".so";
  std::vector<uint8_t> digest;
  const bool have_so = read_private_file(so_path, so);
  const bool have_digest = read_private_file(so_path + ".sha256", &digest);
  if (!have_so && !have_digest) return Cached::Missing;
  if (have_so && have_digest && std::string(digest.begin(), digest.end()) == sha256_hex(so->data(), so->size()))
    return Cached::Found;
  unlink(so_path.c_str());
  unlink((so_path + ".sha256").c_str());
  return Cached::Refused;
}

// ---- loading ----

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
  code->api->bind(&host_api());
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

Built build(const std::vector<uint8_t>& metered_wasm, bool metered, uint32_t fuel_global, uint32_t stack_global,
            const Settings& settings) {
  const auto started = SteadyClock::now();
  if (!settings.enabled) return unavailable("the compiled tier is turned off");
  const Toolchain tools = toolchain(settings);
  if (!tools.missing.empty()) return unavailable(tools.missing);
  Translation tr = translate(metered_wasm, metered, fuel_global, stack_global);
  if (!tr.refused.empty()) return unavailable(tr.refused);

  std::string key_text = "abi " + std::to_string(SK_ABI_VERSION) + "\n" + tools.identity + "\n";
  for (const char* f : kCompileFlags) key_text += std::string(f) + " ";
  key_text += "\n" + sha256_hex(kRuntimeHeader, std::strlen(kRuntimeHeader)) + sha256_hex(kAbiHeader, std::strlen(kAbiHeader));
  key_text += "\n" + sha256_hex(tr.glue.data(), tr.glue.size()) + sha256_hex(tr.wasm.data(), tr.wasm.size());
  const std::string key = sha256_hex(key_text.data(), key_text.size());

  const std::string dir = settings.cache_dir.empty() ? default_cache_dir() : settings.cache_dir;
  const std::string folder_problem = private_folder(dir);
  std::vector<uint8_t> so;
  if (folder_problem.empty() && read_cached(dir, key, &so) == Cached::Found) {
    const auto load_start = SteadyClock::now();
    std::string error;
    if (auto code = load(so, &error)) {
      code->exports = std::move(tr.exports);
      Built b;
      b.code = std::move(code);
      b.status = Status{State::Ready, "compiled code loaded from the cache", true, 0, seconds_since(load_start)};
      return b;
    }
  }

  // Build in a private folder beside the cache (or in /tmp when there is no usable cache).
  std::string work = (folder_problem.empty() ? dir : std::string("/tmp")) + "/build-XXXXXX";
  if (!folder_problem.empty()) work = "/tmp/skerrow-build-XXXXXX";
  if (!mkdtemp(work.data())) return unavailable("no folder to build in");
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};
  auto write_text = [&](const std::string& name, const void* data, size_t size) {
    std::ofstream out(work + "/" + name, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
  };
  if (!write_text("m.wasm", tr.wasm.data(), tr.wasm.size()) ||
      !write_text("wasm-rt.h", kRuntimeHeader, std::strlen(kRuntimeHeader)) ||
      !write_text("abi.h", kAbiHeader, std::strlen(kAbiHeader)) || !write_text("glue.c", tr.glue.data(), tr.glue.size()))
    return unavailable("cannot write the build files");
  ChildResult w2c = run_child({tools.translator, "m.wasm", "-n", kModuleName, "-o", "m.c"}, work);
  if (!w2c.ran) return unavailable("wasm2c failed: " + first_line(w2c.output));
  std::vector<std::string> cc = {tools.compiler};
  cc.insert(cc.end(), std::begin(kCompileFlags), std::end(kCompileFlags));
  cc.insert(cc.end(), {"m.c", "glue.c", "-o", "m.so", "-lm"});
  ChildResult compiled = run_child(cc, work);
  if (!compiled.ran) return unavailable("the C compiler failed: " + compiled.output);
  // The compiler leaves the object as the umask says (often group-writable on Debian): inside
  // the private build folder it is made the user's alone before the same checks as the cache's.
  chmod((work + "/m.so").c_str(), 0600);
  if (!read_private_file(work + "/m.so", &so)) return unavailable("the compiled code cannot be read");
  const double build_seconds = seconds_since(started);
  if (folder_problem.empty()) {
    const std::string digest = sha256_hex(so.data(), so.size());
    if (write_private_file(dir, key + ".so", so.data(), so.size()))
      write_private_file(dir, key + ".so.sha256", digest.data(), digest.size());
  }
  const auto load_start = SteadyClock::now();
  std::string error;
  auto code = load(so, &error);
  if (!code) return unavailable("loading the compiled code failed: " + error);
  code->exports = std::move(tr.exports);
  Built b;
  b.code = std::move(code);
  b.status = Status{State::Ready, "compiled by " + tools.compiler_name +
                                      (folder_problem.empty() ? "" : " (not cached: " + folder_problem + ")"),
                    false, build_seconds, seconds_since(load_start)};
  return b;
}

// ---- the background worker ----

struct Job {
  std::weak_ptr<Slot> slot;
  std::vector<uint8_t> wasm;
  bool metered;
  uint32_t fuel_global;
  uint32_t stack_global;
  Settings settings;
};

struct Worker;
Worker& worker();

struct Worker {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool started = false;
  bool running = false;  // the thread is alive

  void push(Job job) {
    std::lock_guard<std::mutex> lock(mu);
    if (g_stopping) return;
    jobs.push_back(std::move(job));
    if (!started) {
      started = true;
      running = true;
      // At exit, normal or quick, the worker stops before the static objects it uses are torn
      // down: a compile in progress is killed rather than waited for.
      std::atexit([] { worker().stop(); });
      std::at_quick_exit([] { worker().stop(); });
      std::thread([this] { run(); }).detach();
    }
    wake.notify_one();
  }

  void stop() {
    std::unique_lock<std::mutex> lock(mu);
    g_stopping = true;
    jobs.clear();
    wake.notify_all();
    wake.wait_for(lock, std::chrono::seconds(10), [&] { return !running; });
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu);
        wake.wait(lock, [&] { return !jobs.empty() || g_stopping; });
        if (g_stopping) {
          OPENSSL_thread_stop();  // this thread's digest state goes before the program's end
          running = false;
          wake.notify_all();
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // A module nobody holds any more is not worth a compile.
      if (job.slot.expired()) continue;
      Built b = build(job.wasm, job.metered, job.fuel_global, job.stack_global, job.settings);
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

void configure(Settings settings) {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  settings_locked() = std::move(settings);
}

Settings current_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  return settings_locked();
}

std::shared_ptr<Slot> request(std::vector<uint8_t> metered_wasm, bool metered, uint32_t fuel_global,
                              uint32_t stack_global) {
  auto slot = std::make_shared<Slot>();
  Settings settings = current_settings();
  if (!settings.enabled) {
    slot->finish(nullptr, Status{State::Unavailable, "the compiled tier is turned off", false, 0, 0});
    return slot;
  }
  // OpenSSL sets itself up on the thread that first uses it, keeping state there: let that be
  // the sealing thread rather than the worker, whose state would outlive any leak check.
  static const bool crypto_ready = !sha256_hex("", 0).empty();
  (void)crypto_ready;
  worker().push(Job{slot, std::move(metered_wasm), metered, fuel_global, stack_global, std::move(settings)});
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

Status build_now(const std::vector<uint8_t>& metered_wasm, bool metered, uint32_t fuel_global, uint32_t stack_global) {
  return build(metered_wasm, metered, fuel_global, stack_global, current_settings()).status;
}

namespace {
thread_local bool t_last_compiled = false;
}

void count_instance(bool compiled) {
  t_last_compiled = compiled;
  std::atomic<bool>& flag = compiled ? g_seen_compiled : g_seen_interpreted;
  if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
}

std::string last_tier_on_this_thread(const Prepared& module) {
  if (t_last_compiled) return "compiled code";
  const Status st = status(module);
  return "interpreter: " + (st.state == State::Ready ? std::string("compiled code ready for the next cast") : st.detail);
}

TiersSeen tiers_seen() { return {g_seen_compiled.load(), g_seen_interpreted.load()}; }

std::string describe() {
  const TiersSeen seen = tiers_seen();
  std::string text = "sandbox tier: ";
  if (!seen.compiled && !seen.interpreted) text += "no cast yet";
  else if (seen.compiled && seen.interpreted) text += "compiled code and the interpreter";
  else text += seen.compiled ? "compiled code" : "interpreter";
  const Settings settings = current_settings();
  if (!settings.enabled) return text + " (compiled tier turned off)";
  std::lock_guard<std::mutex> lock(g_seen_mu);
  if (!last_unavailable().empty()) text += " (last module not compiled: " + last_unavailable() + ")";
  return text;
}

}  // namespace engine::compiled
