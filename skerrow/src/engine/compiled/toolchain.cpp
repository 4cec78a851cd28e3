#include "toolchain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "cache.h"
#include "child.h"
#include "skerrow/engine/hex.h"

namespace engine::compiled {

extern const char* const kWasm2cVersion;

namespace {

namespace fs = std::filesystem;

// A record holds the two files' lines and the two versions.
constexpr uint64_t kMostRecordBytes = 8192;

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

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The file a tool's path leads to, as it is now: an upgrade or a replacement changes its inode or
// its change time, which nobody can set back.
std::string file_of(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  struct stat st;
  if (ec || stat(real.c_str(), &st) != 0) return "";
  auto time = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return real.string() + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + time(st.st_mtim) + " " + time(st.st_ctim);
}

std::string files_of(const Toolchain& t) {
  const std::string cc = file_of(t.compiler), w2c = file_of(t.translator);
  return cc.empty() || w2c.empty() ? "" : cc + "\n" + w2c + "\n";
}

// One record per pair of tool paths, so that a fake compiler of a test or a second gcc does not
// push out the system's.
std::string record_name(const Toolchain& t) {
  const std::string paths = t.compiler + "\n" + t.translator;
  return "toolchain-" + sha256_hex(paths.data(), paths.size()).substr(0, 16);
}

void identify(Toolchain& t, const std::string& compiler_version, const std::string& translator_version) {
  t.compiler_name = compiler_version;
  std::error_code ec;
  t.identity = fs::canonical(t.compiler, ec).string() + "|" + compiler_version + "|" +
               fs::canonical(t.translator, ec).string() + "|" + translator_version;
}

std::string record_of(const Toolchain& t) {
  return t.files + t.compiler_name + "\n" + kWasm2cVersion + "\n";
}

// Who the tools are, from the record in `dir` when it was made for the files they are now.
bool identify_from_record(Toolchain& t, const std::string& dir) {
  std::string text;
  const std::string files = files_of(t);
  if (files.empty() || !read_kept(dir, record_name(t), kMostRecordBytes, &text) ||
      text.compare(0, files.size(), files) != 0)
    return false;
  const std::string rest = text.substr(files.size());
  const size_t cut = rest.find('\n');
  if (cut == std::string::npos || cut == 0) return false;
  const std::string compiler_version = rest.substr(0, cut);
  if (rest.substr(cut + 1) != std::string(kWasm2cVersion) + "\n") return false;
  t.files = files;
  identify(t, compiler_version, kWasm2cVersion);
  return true;
}

void keep_record(const Toolchain& t, const std::string& dir) {
  if (dir.empty() || t.identity.empty() || t.files.empty()) return;
  const std::string record = record_of(t);
  std::string text;
  if (read_kept(dir, record_name(t), kMostRecordBytes, &text) && text == record) return;
  write_private_file(dir, record_name(t), record.data(), record.size());
}

// Runs the tools and says who they are, or why they cannot be used.
void ask(Toolchain& t, const std::atomic<bool>& stop) {
  // Before they are run: should a tool be replaced meanwhile, the record does not match it.
  t.files = files_of(t);
  remove_abandoned_build_folders(temp_dir(), "skerrow-probe-");
  auto dir = BuildFolder::make(temp_dir(), "skerrow-probe-");
  if (!dir) {
    t.missing = "no temporary folder for the compiled tier";
    return;
  }
  ChildLimits limits;
  limits.wall = std::chrono::seconds(60);
  const ChildResult cc = run_child({t.compiler, "--version"}, dir->path(), limits, stop);
  const ChildResult w2c = run_child({t.translator, "--version"}, dir->path(), limits, stop);
  if (!cc.ran()) t.missing = "the C compiler does not run: " + first_line(cc.output);
  else if (!w2c.ran()) t.missing = "wasm2c does not run: " + first_line(w2c.output);
  else if (first_line(w2c.output) != kWasm2cVersion)
    t.missing = "wasm2c " + first_line(w2c.output) + " is not " + kWasm2cVersion +
                ", the version the compiled tier's runtime header is written for";
  else identify(t, first_line(cc.output), first_line(w2c.output));
}

using ToolsKey = std::pair<std::string, std::string>;

// What this process knows of each pair of configured tools, once it is known. Never destroyed:
// builds may run at exit.
std::mutex g_known_mu;
std::map<ToolsKey, Toolchain>& known() {
  static auto* map = new std::map<ToolsKey, Toolchain>();
  return *map;
}

bool look_up_known(const ToolsKey& key, Toolchain* t) {
  std::lock_guard<std::mutex> lock(g_known_mu);
  const auto it = known().find(key);
  if (it == known().end()) return false;
  *t = it->second;
  return true;
}

void remember(const ToolsKey& key, const Toolchain& t) {
  std::lock_guard<std::mutex> lock(g_known_mu);
  known().emplace(key, t);
}

}  // namespace

Toolchain known_toolchain(const Settings& settings, const std::string& cache_dir) {
  const ToolsKey key{settings.compiler, settings.translator};
  Toolchain t;
  if (look_up_known(key, &t)) return t;
  t.compiler = find_program(settings.compiler, {"gcc", "cc"});
  t.translator = find_program(settings.translator, {"wasm2c"});
  if (t.compiler.empty()) t.missing = "no C compiler found: install Debian's build-essential for the compiled tier";
  else if (t.translator.empty()) t.missing = "wasm2c not found: install Debian's wabt for the compiled tier";
  if (!t.missing.empty() || (!cache_dir.empty() && identify_from_record(t, cache_dir))) remember(key, t);
  return t;
}

Toolchain asked_toolchain(const Settings& settings, const std::string& cache_dir, const std::atomic<bool>& stop) {
  // One asking at a time: both lanes' first builds would otherwise ask the same tools.
  static std::mutex asking;
  std::lock_guard<std::mutex> lock(asking);
  Toolchain t = known_toolchain(settings, cache_dir);
  if (t.identity.empty() && t.missing.empty()) {
    ask(t, stop);
    if (!stop.load()) remember({settings.compiler, settings.translator}, t);
  }
  keep_record(t, cache_dir);
  return t;
}

}  // namespace engine::compiled
