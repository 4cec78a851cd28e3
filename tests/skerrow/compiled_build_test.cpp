// How the compiled tier builds: every process of a build ends with the build, the compiler is
// held to its memory and CPU bounds, a small module never waits behind a large one, and the code
// cache hands out only a module's own code from a folder nobody else can write. Fake compilers
// (shell scripts) stand in for gcc where a real compile would be slow or unbounded.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_call.h"
#include "eventually.h"
#include "skerrow/engine/compiled.h"
#include "skerrow/engine/engine.h"

namespace {

namespace fs = std::filesystem;
namespace compiled = engine::compiled;
using engine::Prepared;

constexpr auto kBuildTimeout = std::chrono::seconds(180);

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_script(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// A folder of the test's own; a death test's child finds its parent's through the environment.
constexpr const char* kScratchVariable = "SKERROW_TEST_SCRATCH";
struct Scratch {
  fs::path dir;
  bool owner = false;
  Scratch() {
    if (const char* d = std::getenv(kScratchVariable)) {
      dir = d;
      return;
    }
    char tmpl[] = "/tmp/skerrow-build-test-XXXXXX";
    dir = mkdtemp(tmpl);
    owner = true;
    setenv(kScratchVariable, dir.c_str(), 1);
  }
  ~Scratch() {
    if (!owner) return;
    unsetenv(kScratchVariable);
    std::error_code ec;
    fs::permissions(dir / "code", fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  compiled::Settings settings() const {
    compiled::Settings s;
    s.cache_dir = (dir / "code").string();
    return s;
  }
};

// An engine made with the compiled tier's settings, and its import table.
struct Linked {
  std::shared_ptr<engine::Engine> eng;
  engine::Linker linker{eng};
  engine::Tier last_tier = engine::Tier::None;

  explicit Linked(compiled::Settings settings) : eng(std::make_shared<engine::Engine>(config_with(std::move(settings)))) {}
  static engine::Config config_with(compiled::Settings settings) {
    engine::Config config;
    config.compiled = std::move(settings);
    return config;
  }

  std::shared_ptr<const Prepared> seal(const std::string& wat) {
    auto p = Prepared::compile(linker, bytes_of(wat));
    EXPECT_TRUE(p) << p.error().message;
    return p ? p.value() : nullptr;
  }
  compiled::Status built(const std::string& wat) {
    auto p = seal(wat);
    if (!p) return {};
    EXPECT_TRUE(compiled::wait(*p, kBuildTimeout));
    return compiled::status(*p);
  }
  uint64_t run(const std::shared_ptr<const Prepared>& p, const char* name) {
    engine::Store store(eng);
    store.set_fuel(1'000'000);
    store.set_epoch_deadline(1'000'000);
    EXPECT_TRUE(store.instantiate(p));
    last_tier = store.tier();
    return skerrow::testing::call(store, name, skerrow::testing::kVoidToI32, {}).result;
  }
};

std::string answer(int n) {
  return "(module (func (export \"answer\") (result i32) (i32.const " + std::to_string(n) + ")))";
}

// A fake compiler that stands for gcc driving cc1: it is the leader of its process group (its
// pid names the group), starts a long "cc1" beside itself, and then does `then`.
std::string hanging_compiler(const fs::path& pgid_file, const std::string& then) {
  return "#!/bin/sh\n"
         "[ \"$1\" = --version ] && { echo 'fake cc 1'; exit 0; }\n"
         "sleep 600 &\n"
         "echo $$ > '" + pgid_file.string() + ".tmp' && mv '" + pgid_file.string() + ".tmp' '" + pgid_file.string() + "'\n" +
         then + "\n";
}

bool group_gone(pid_t pgid) {
  return eventually([&] { return kill(-pgid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(60));
}

pid_t pgid_in(const fs::path& file) {
  const std::string text = read_text(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// A fake compiler that notes each run (its arguments, a line each) in `runs`, answers --version
// with `version`, and otherwise does `then`.
std::string noting_compiler(const fs::path& runs, const std::string& version, const std::string& then) {
  return "#!/bin/sh\n"
         "echo \"$*\" >> '" + runs.string() + "'\n"
         "[ \"$1\" = --version ] && { echo '" + version + "'; exit 0; }\n" +
         then + "\n";
}

size_t lines_in(const fs::path& p) {
  const std::string text = read_text(p);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Where the shell would find `name`.
fs::path program_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// How the compiler fails as cc1 does when its address space reaches the bound: it grows a
// megabyte at a time, using what it takes, until it is refused, and says so in cc1's words. It
// pauses every 8 MB, not every megabyte: at the build's low priority on a busy machine each pause
// lasts until the scheduler gives it a turn again (a tenth of a second and more), and 512 of them
// took 155 s of a 180 s wait.
constexpr const char* kOverMemory =
    "perl -e 'my @a; while (1) { push @a, \"\\0\" x (1 << 20); select(undef, undef, undef, 0.001) if @a % 8 == 0 }'"
    " 2>/dev/null;"
    " echo 'virtual memory exhausted: Cannot allocate memory' >&2; exit 1";

// What a build is told when its failure is not held against the module.
constexpr const char* kNotTheModule = " (the tools or the machine, not the module: tried again at the next start)";

// How the compiler uses up its CPU time.
struct OverCpu {
  const char* what;
  const char* spin;  // what the fake compiler does once it has started its "cc1"
};

void PrintTo(const OverCpu& over, std::ostream* out) { *out << over.what; }

class ACompilerOverItsCpuBound : public testing::TestWithParam<OverCpu> {};

TEST_P(ACompilerOverItsCpuBound, IsStoppedWithEveryProcessItStartedAndRecorded) {
  Scratch scratch;
  const fs::path pgid_file = scratch.dir / "pgid";
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  s.cpu_limit_seconds = 1;
  write_script(s.compiler, hanging_compiler(pgid_file, GetParam().spin));
  Linked l(s);
  const compiled::Status st = l.built(answer(1));
  EXPECT_EQ(st.state, compiled::State::Unavailable);
  EXPECT_EQ(st.detail, "the C compiler went over its CPU time bound of 1 s");
  const pid_t pgid = pgid_in(pgid_file);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(group_gone(pgid)) << "processes of group " << pgid << " outlived the build";
  // Over its bound it fails again at the next start: that is not left to spend the bound again.
  bool recorded = false;
  for (const auto& e : fs::directory_iterator(scratch.dir / "code")) recorded |= e.path().extension() == ".failed";
  EXPECT_TRUE(recorded);
}

// The kernel's CPU limit counts whole ticks: a process that runs when a tick comes is charged the
// whole tick. On a busy machine a compiler preempted between ticks is overcharged, and its limit
// lands when the scheduler's exact count is a tenth and more short of it. The second row makes
// that happen at any load: after each tick it is charged (its PROF clock, (~0 << 3) | 0, is the
// kernel's count) it sleeps half a tick, so it is charged about twice what it runs.
INSTANTIATE_TEST_SUITE_P(
    CompiledBuild, ACompilerOverItsCpuBound,
    testing::Values(OverCpu{"Spinning", "while :; do :; done"},
                    OverCpu{"OvercountedByTicks",
                            "perl -MTime::HiRes=clock_gettime,sleep -e 'my $last = clock_gettime(-8); while (1) {"
                            " my $now = clock_gettime(-8); if ($now != $last) { sleep(($now - $last) / 2);"
                            " $last = clock_gettime(-8); } }'"},
                    OverCpu{"CarryingOnAfterSigxcpu", "trap '' XCPU; while :; do :; done"}),
    [](const testing::TestParamInfo<OverCpu>& info) { return std::string(info.param.what); });

// How a program ends while its build's compiler runs: by itself, killed alone, or by a signal to
// its whole process group, as a terminal's Ctrl+C or Ctrl+\, `timeout` or `kill -- -PGID` send it.
struct ProgramEnd {
  const char* what;
  int signal;  // 0: it exits
  bool whole_group;
  // Its standard input, output and error are closed once the build has its folder, so that the
  // build's next descriptors are the lowest, 0 to 2.
  bool without_standard_streams = false;
};

// The build's compiler is running when the program ends: its whole process group goes too, cc1
// (here the fake driver's `sleep`) with the driver.
void expect_build_ends_with_the_program(const ProgramEnd& end) {
  // The child re-runs the test from its start: it finds the parent's scratch folder, and never
  // returns from the statement, so the checks after it are the parent's alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch scratch;
  const fs::path pgid_file = scratch.dir / "pgid";
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  write_script(s.compiler, hanging_compiler(pgid_file, "wait"));
  // The translator waits for the program to close its streams, and to say so through a pipe.
  const fs::path translating = scratch.dir / "translating", closed = scratch.dir / "closed";
  if (end.without_standard_streams) {
    mkfifo(closed.c_str(), 0600);
    s.translator = (scratch.dir / "wasm2c").string();
    write_script(s.translator, "#!/bin/sh\n"
                               "[ \"$1\" = --version ] && exec wasm2c --version\n"
                               "touch '" + translating.string() + "'; cat '" + closed.string() + "'\n"
                               "exec wasm2c \"$@\"\n");
  }
  const auto start_then_end = [&] {
    // A group of the child's own, so that a signal to it spares the test.
    if (end.whole_group) setpgid(0, 0);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    Linked l(s);
    auto p = l.seal(answer(2));
    if (end.without_standard_streams) {
      if (!eventually([&] { return fs::exists(translating); }, kBuildTimeout)) std::_Exit(5);
      for (int fd = 0; fd < 3; ++fd) close(fd);
      close(open(closed.c_str(), O_WRONLY | O_CLOEXEC));
    }
    if (!eventually([&] { return fs::exists(pgid_file); }, kBuildTimeout)) std::_Exit(3);
    if (end.signal == 0) std::exit(0);
    if (end.whole_group) kill(0, end.signal);
    else raise(end.signal);
    std::_Exit(4);
  };
  if (end.signal) EXPECT_EXIT(start_then_end(), testing::KilledBySignal(end.signal), "");
  else EXPECT_EXIT(start_then_end(), testing::ExitedWithCode(0), "");
  const pid_t pgid = pgid_in(pgid_file);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(group_gone(pgid)) << "processes of group " << pgid << " outlived the program";
  // A build killed because its program ended says nothing about the module: it is not recorded
  // as failed, and the next start builds it.
  for (const auto& e : fs::directory_iterator(scratch.dir / "code"))
    EXPECT_NE(e.path().extension(), ".failed") << e.path();
}

void PrintTo(const ProgramEnd& end, std::ostream* out) { *out << end.what; }

class ProgramEnds : public testing::TestWithParam<ProgramEnd> {};

TEST_P(ProgramEnds, EveryProcessOfItsBuildEnds) { expect_build_ends_with_the_program(GetParam()); }

INSTANTIATE_TEST_SUITE_P(CompiledBuild, ProgramEnds,
                         testing::Values(ProgramEnd{"Exits", 0, false}, ProgramEnd{"IsKilledAlone", SIGKILL, false},
                                         ProgramEnd{"GroupGetsSigterm", SIGTERM, true},
                                         ProgramEnd{"GroupGetsSigint", SIGINT, true},
                                         ProgramEnd{"GroupGetsSigquit", SIGQUIT, true},
                                         ProgramEnd{"GroupGetsSighup", SIGHUP, true},
                                         ProgramEnd{"GroupGetsSigkill", SIGKILL, true},
                                         ProgramEnd{"IsKilledAloneWithoutStandardStreams", SIGKILL, false, true}),
                         [](const testing::TestParamInfo<ProgramEnd>& info) { return std::string(info.param.what); });

TEST(CompiledBuild, ACompilerOverItsMemoryBoundLeavesTheModuleOnTheInterpreter) {
  Scratch scratch;
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  s.memory_limit_bytes = 256ull << 20;
  // Asks for a gigabyte at once as cc1 does on a module too large for it, and fails in cc1's
  // words, which name the request: more than the bound could grant whatever the process held.
  write_script(s.compiler,
               "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo 'fake cc 1'; exit 0; }\n"
               "perl -e '$x = \"\\0\" x (1 << 30)' 2>/dev/null ||"
               " { echo 'cc1: out of memory allocating 1073741824 bytes' >&2; exit 1; }\n");
  Linked l(s);
  auto p = l.seal(answer(3));
  ASSERT_TRUE(compiled::wait(*p, kBuildTimeout));
  EXPECT_EQ(compiled::status(*p).detail, "the C compiler went over its memory bound of 256 MB");
  EXPECT_EQ(l.run(p, "answer"), 3u);
  EXPECT_EQ(compiled::describe_tier(l.last_tier, *p), "interpreter: the C compiler went over its memory bound of 256 MB");
}

// The program reserves 8 GB of address space, and each child of its builds lingers between its
// fork and its exec.
struct LargeProgramWithLingeringChildren {
  static constexpr size_t kReserved = 8ull << 30;
  void* at = mmap(nullptr, kReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  LargeProgramWithLingeringChildren() { compiled::delay_exec_for_tests(std::chrono::milliseconds(400)); }
  ~LargeProgramWithLingeringChildren() {
    compiled::delay_exec_for_tests(std::chrono::milliseconds(0));
    if (at != MAP_FAILED) munmap(at, kReserved);
  }
};

// A child of the build is a copy of the program from its fork to its exec, with the program's
// address space (a GTK and WebKit program reserves over 100 GB of it): only what it becomes at its
// exec is the build's. Here the program reserves 8 GB, each child lingers before its exec as a
// busy machine may hold it, and the compiler is refused memory far below its bound: the machine's
// shortage, not the module's.
TEST(CompiledBuild, MemoryRefusedFarBelowTheBoundIsNotJudgedByTheProgramsAddressSpace) {
  Scratch scratch;
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  s.memory_limit_bytes = 256ull << 20;
  write_script(s.compiler, "#!/bin/sh\n"
                           "[ \"$1\" = --version ] && { echo 'fake cc 1'; exit 0; }\n"
                           "echo 'cc1: out of memory allocating 65536 bytes after a total of 9437184 bytes' >&2; exit 1\n");
  LargeProgramWithLingeringChildren program;
  ASSERT_NE(program.at, MAP_FAILED);
  Linked l(s);
  const compiled::Status st = l.built(answer(14));
  EXPECT_EQ(st.detail, "the C compiler failed: cc1: out of memory allocating 65536 bytes after a total of 9437184 bytes" +
                           std::string(kNotTheModule));
  for (const auto& e : fs::directory_iterator(scratch.dir / "code")) EXPECT_NE(e.path().extension(), ".failed") << e.path();
}

// Whoever started the program may have left SIGCHLD ignored, which every program inherits: the
// kernel would then reap the build's processes before anyone could wait for them.
TEST(CompiledBuild, ABuildEndsInAProgramStartedWithSigchldIgnored) {
  Scratch scratch;
  struct IgnoredSigchld {
    struct sigaction before {};
    IgnoredSigchld() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGCHLD, &ignore, &before);
    }
    ~IgnoredSigchld() { sigaction(SIGCHLD, &before, nullptr); }
  } ignored;
  Linked l(scratch.settings());
  const compiled::Status st = l.built(answer(16));
  EXPECT_EQ(st.state, compiled::State::Ready) << st.detail;
}

// With its standard streams closed the program's lowest free descriptors are 0 to 2: the
// compiler's words still reach the build.
TEST(CompiledBuild, AProgramWithoutStandardStreamsHearsItsCompiler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch scratch;
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  write_script(s.compiler, "#!/bin/sh\n"
                           "case \"$*\" in *glue.c*) echo \"m.c:3:1: error: expected ';' before '}' token\" >&2; exit 1;; esac\n"
                           "exec gcc \"$@\"\n");
  const auto without_streams = [&] {
    const int said = fcntl(2, F_DUPFD_CLOEXEC, 10);
    for (int fd = 0; fd < 3; ++fd) close(fd);
    Linked l(s);
    const compiled::Status st = l.built(answer(17));
    dprintf(said, "status: %s\n", st.detail.c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(without_streams(), testing::ExitedWithCode(0),
              testing::HasSubstr("status: the C compiler failed: m.c:3:1: error: expected ';' before '}' token\n"));
}

// A module whose metered form is far above the small-module lane's size.
std::string large_module() {
  std::string wat = "(module";
  for (int i = 0; i < 4000; ++i)
    wat += " (func (export \"f" + std::to_string(i) + "\") (param i32) (result i32)"
           " (i32.add (i32.mul (local.get 0) (i32.const " + std::to_string(i) + ")) (i32.const 7)))";
  return wat + ")";
}

TEST(CompiledBuild, ASmallModuleDoesNotWaitBehindALargeOne) {
  Scratch scratch;
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  const fs::path release = scratch.dir / "release";
  // Large modules compile until the test lets them go; small ones go to the real compiler.
  write_script(s.compiler, "#!/bin/sh\n"
                           "[ \"$1\" = --version ] && exec gcc --version\n"
                           "if [ $(wc -c < m.wasm) -gt 65536 ]; then\n"
                           "  while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done; exit 1\n"
                           "fi\n"
                           "exec gcc \"$@\"\n");
  Linked l(s);
  auto large = l.seal(large_module());
  auto small = l.seal(answer(4));
  ASSERT_TRUE(compiled::wait(*small, kBuildTimeout));
  EXPECT_EQ(compiled::status(*small).state, compiled::State::Ready) << compiled::status(*small).detail;
  EXPECT_EQ(compiled::status(*large).state, compiled::State::Pending);
  std::ofstream(release) << "go";
  EXPECT_TRUE(compiled::wait(*large, kBuildTimeout));
}

// A module large enough that its C is compiled in parts (its size mostly data, which is cheap
// to compile): calls cross the parts, and a table and a passive data segment are used from
// functions in other parts than the one that sets them up.
std::string split_module() {
  constexpr int kFunctions = 64;
  std::string wat = "(module (memory 8) (type $t (func (param i32) (result i32))) (table 16 funcref)"
                    " (data $d \"\\2a\\00\\00\\00\") (data (i32.const 1024) \"" + std::string(300 * 1024, 'x') + "\")";
  for (int i = 0; i < kFunctions; ++i) {
    const std::string n = std::to_string(i);
    wat += " (func $f" + n + " (type $t) ";
    wat += i == 0 ? "(i32.add (local.get 0) (i32.load8_u (i32.const 2000))))"
                  : "(i32.add (call $f" + std::to_string(i - 1) + " (local.get 0)) (i32.const " + n + ")))";
  }
  wat += " (elem (i32.const 0) $f7 $f40 $f63)";
  wat += " (func (export \"chain\") (result i32) (call $f" + std::to_string(kFunctions - 1) + " (i32.const 3)))";
  wat += " (func (export \"indirect\") (result i32) (call_indirect (type $t) (i32.const 5) (i32.const 2)))";
  wat += " (func (export \"init\") (result i32)"
         " (memory.init $d (i32.const 64) (i32.const 0) (i32.const 4)) (i32.load (i32.const 64))))";
  return wat;
}

TEST(CompiledBuild, ALargeModuleCompiledInPartsAgreesWithTheInterpreter) {
  Scratch scratch;
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  const fs::path calls = scratch.dir / "calls";
  write_script(s.compiler, "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexec gcc \"$@\"\n");
  compiled::Settings off = s;
  off.enabled = false;
  Linked interpreter(off);
  Linked l(s);
  const std::string wat = split_module();
  auto interpreted = interpreter.seal(wat);
  auto native = l.seal(wat);
  ASSERT_TRUE(compiled::wait(*native, kBuildTimeout));
  ASSERT_EQ(compiled::status(*native).state, compiled::State::Ready) << compiled::status(*native).detail;
  EXPECT_NE(read_text(calls).find("-c m1.c"), std::string::npos) << read_text(calls);
  for (const char* name : {"chain", "indirect", "init"}) EXPECT_EQ(l.run(native, name), interpreter.run(interpreted, name)) << name;
  EXPECT_EQ(l.run(native, "init"), 42u);
}

TEST(CompiledBuild, TheCacheRefusesAnotherModulesCodeAndAFolderOthersCanWrite) {
  Scratch scratch;
  const fs::path cache = scratch.dir / "code";
  Linked l(scratch.settings());
  auto so_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(cache))
      if (e.path().extension() == ".so") out.push_back(e.path());
    return out;
  };
  ASSERT_EQ(l.built(answer(5)).state, compiled::State::Ready);
  const fs::path five = so_files().at(0);
  ASSERT_EQ(l.built(answer(6)).state, compiled::State::Ready);
  fs::path six;
  for (const fs::path& p : so_files())
    if (p != five) six = p;
  ASSERT_FALSE(six.empty());

  // A consistent object and digest of module 5 under module 6's name: refused and rebuilt.
  fs::copy_file(five, six, fs::copy_options::overwrite_existing);
  fs::copy_file(five.string() + ".sha256", six.string() + ".sha256", fs::copy_options::overwrite_existing);
  auto p = l.seal(answer(6));
  ASSERT_TRUE(compiled::wait(*p, kBuildTimeout));
  EXPECT_EQ(compiled::status(*p).state, compiled::State::Ready);
  EXPECT_FALSE(compiled::status(*p).from_cache);
  EXPECT_EQ(l.run(p, "answer"), 6u);

  // A cache folder others can write: its files are not trusted and nothing goes into it, yet
  // the module is compiled; the folder is left as its owner made it.
  fs::remove_all(cache);
  fs::create_directory(cache);
  fs::permissions(cache, fs::perms::all);
  const compiled::Status st = l.built(answer(7));
  EXPECT_EQ(st.state, compiled::State::Ready) << st.detail;
  EXPECT_NE(st.detail.find("(not cached: cache folder " + cache.string() + " is writable by others)"),
            std::string::npos)
      << st.detail;
  EXPECT_TRUE(so_files().empty());
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::all);
}

// Whatever takes the place of a cached object is neither waited on nor read into memory: the
// module is rebuilt, its code cached again, and the program lives on.
TEST(CompiledBuild, WhatIsPlantedAtTheCachesNamesIsReplacedByARebuild) {
  Scratch scratch;
  const fs::path cache = scratch.dir / "code";
  struct Planted {
    const char* what;
    const char* name;  // the object's or its digest's
    std::function<void(const fs::path&)> plant;
  };
  const Planted cases[] = {
      {"a pipe", ".so", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a sparse file of 64 GiB", ".so",
       [](const fs::path& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(ftruncate(fd, 64ll << 30), 0);
         close(fd);
       }},
      {"a folder", ".so",
       [](const fs::path& p) {
         fs::create_directories(p / "inside");
         std::ofstream(p / "inside" / "file") << "x";
       }},
      {"a pipe", ".so.sha256", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  int n = 20;
  for (const Planted& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at the " + c.name + " name");
    const std::string wat = answer(++n);
    fs::remove_all(cache);
    Linked l(scratch.settings());
    ASSERT_EQ(l.built(wat).state, compiled::State::Ready);
    fs::path so;
    for (const auto& e : fs::directory_iterator(cache))
      if (e.path().extension() == ".so") so = e.path();
    ASSERT_FALSE(so.empty());
    const fs::path target = so.string() + (std::string(c.name) == ".so" ? "" : ".sha256");
    fs::remove(target);
    c.plant(target);

    const auto p = l.seal(wat);
    ASSERT_TRUE(compiled::wait(*p, kBuildTimeout));
    const compiled::Status rebuilt = compiled::status(*p);
    EXPECT_EQ(rebuilt.state, compiled::State::Ready) << rebuilt.detail;
    EXPECT_FALSE(rebuilt.from_cache);
    EXPECT_EQ(l.run(p, "answer"), static_cast<uint64_t>(n));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_TRUE(l.built(wat).from_cache);
  }
}

// A module built before a restart runs on its compiled code from its first cast: the process
// that casts it is a fresh one (the test program run again), not the one that built it.
TEST(CompiledBuild, CodeCachedByOneProcessRunsFromTheFirstCastOfTheNext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch scratch;
  if (scratch.owner) {
    Linked builder(scratch.settings());
    const compiled::Status built = builder.built(answer(9));
    ASSERT_EQ(built.state, compiled::State::Ready) << built.detail;
  }
  const auto first_cast = [&] {
    Linked l(scratch.settings());
    const auto p = l.seal(answer(9));
    const uint64_t got = l.run(p, "answer");
    std::fprintf(stderr, "first cast: %s\n", compiled::describe_tier(l.last_tier, *p).c_str());
    std::_Exit(got == 9 && l.last_tier == engine::Tier::Compiled ? 0 : 1);
  };
  EXPECT_EXIT(first_cast(), testing::ExitedWithCode(0), "first cast: compiled code loaded from the cache");
}

// A killed program leaves its build folder, in the cache or in the temporary folder: the next build
// removes those whose lock is free, wherever it builds itself, and leaves alone a build still
// running, another user's folder and whatever is not a folder of a build.
TEST(CompiledBuild, BuildFoldersOfAKilledProgramAreRemoved) {
  Scratch scratch;
  const fs::path cache = scratch.dir / "code", tmp = scratch.dir / "tmp", elsewhere = scratch.dir / "elsewhere";
  for (const fs::path& d : {cache, tmp}) {
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  struct TmpDir {
    std::string before;
    bool had = false;
    explicit TmpDir(const fs::path& dir) {
      if (const char* t = std::getenv("TMPDIR")) before = t, had = true;
      setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDir() {
      if (had) setenv("TMPDIR", before.c_str(), 1);
      else unsetenv("TMPDIR");
    }
  } tmpdir(tmp);
  struct Left {
    const char* what;
    fs::path path;
    bool locked;
    bool removed;
  };
  const Left cases[] = {
      {"a killed program's in the cache", cache / "build-aaaaaa", false, true},
      {"a running build's in the cache", cache / "build-bbbbbb", true, false},
      {"a killed program's in the temporary folder", tmp / "skerrow-build-cccccc", false, true},
      {"a running build's in the temporary folder", tmp / "skerrow-build-dddddd", true, false},
      {"another user's in the temporary folder", tmp / "skerrow-build-eeeeee", false, false},
      {"a folder elsewhere, by a link in the temporary folder", elsewhere, false, false},
  };
  std::vector<int> locks;
  for (const Left& c : cases) {
    fs::create_directory(c.path);
    std::ofstream(c.path / "m.c") << "int x;";
    std::ofstream(c.path / "lock");
    if (!c.locked) continue;
    locks.push_back(open((c.path / "lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(locks.back(), LOCK_EX | LOCK_NB), 0);
  }
  fs::create_directory_symlink(elsewhere, tmp / "skerrow-build-ffffff");
  std::ofstream(tmp / "skerrow-build-gggggg") << "a file of the same name";
  const bool other_user = geteuid() == 0 && chown((tmp / "skerrow-build-eeeeee").c_str(), 65534, 65534) == 0;

  Linked l(scratch.settings());
  const compiled::Status st = l.built(answer(8));
  EXPECT_EQ(st.state, compiled::State::Ready) << st.detail;
  EXPECT_EQ(st.detail.find("not cached"), std::string::npos) << "built in the cache: " << st.detail;
  for (const Left& c : cases) {
    if (std::string(c.what).find("another user") != std::string::npos && !other_user) continue;
    EXPECT_EQ(!fs::exists(c.path / "m.c"), c.removed) << c.what;
  }
  EXPECT_TRUE(fs::is_symlink(tmp / "skerrow-build-ffffff"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "skerrow-build-gggggg"));
  for (int fd : locks) close(fd);
}

// A build that fails for good (the compiler over its bound, a compile error) is not started
// again by the next process, which leaves the module on the interpreter with the reason at once
// and runs no tool at all; other bounds, or another compiler, try it again.
TEST(CompiledBuild, AFailedBuildIsRecordedAndNotStartedAgainByTheNextProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch scratch;
  const fs::path runs = scratch.dir / "runs";
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  s.memory_limit_bytes = 256ull << 20;
  const std::string over = "the C compiler went over its memory bound of 256 MB";
  if (scratch.owner) {
    write_script(s.compiler, noting_compiler(runs, "fake cc 1", kOverMemory));
    Linked l(s);
    ASSERT_EQ(l.built(answer(11)).detail, over);
  }
  size_t before = lines_in(runs);
  const auto next_process = [&](bool wait) {
    Linked l(s);
    const auto p = l.seal(answer(11));
    const compiled::State after_sealing = compiled::status(*p).state;
    if (wait) compiled::wait(*p, kBuildTimeout);
    const uint64_t got = l.run(p, "answer");
    std::fprintf(stderr, "status: %s\n", compiled::status(*p).detail.c_str());
    // Without a record the build may already have failed again by now, on a busy machine.
    std::_Exit(got == 11 && (wait || after_sealing == compiled::State::Unavailable) ? 0 : 1);
  };
  EXPECT_EXIT(next_process(false), testing::ExitedWithCode(0),
              testing::HasSubstr("status: " + over + " (in an earlier build; tried again when the tools or their bounds change)"));
  EXPECT_EQ(lines_in(runs), before) << read_text(runs);

  // Another compiler at the same place (an upgrade): asked who it is, and the build tried.
  if (scratch.owner) write_script(s.compiler, noting_compiler(runs, "fake cc 2", kOverMemory));
  EXPECT_EXIT(next_process(true), testing::ExitedWithCode(0), testing::HasSubstr("status: " + over + "\n"));
  EXPECT_NE(read_text(runs).find("--version"), std::string::npos);
  EXPECT_GT(lines_in(runs), before + 1) << read_text(runs);

  // Other bounds.
  before = lines_in(runs);
  compiled::Settings larger = s;
  larger.memory_limit_bytes = 512ull << 20;
  Linked l(larger);
  EXPECT_EQ(l.built(answer(11)).detail, "the C compiler went over its memory bound of 512 MB");
  EXPECT_GT(lines_in(runs), before);
}

// Only a failure the module causes is recorded: a bound the build was seen to reach, or a
// compile error while the same compiler builds a small file. Not one of the machine's (a full
// disk, memory short far below the bound, a compiler killed from outside) or of the tools (a
// driver that cannot start its programs, a failure a small file meets too), which the next build
// may not meet: those say so.
TEST(CompiledBuild, OnlyAFailureOfTheModuleIsRecorded) {
  Scratch scratch;
  struct Failing {
    const char* what;
    std::string then;
    bool lasting;
    std::string detail;
  };
  const std::string not_module = kNotTheModule;
  const Failing cases[] = {
      {"a compile error in the module's C",
       "case \"$*\" in *glue.c*) echo \"m.c:3:1: error: expected ';' before '}' token\" >&2; exit 1;; esac; exec gcc \"$@\"",
       true, "the C compiler failed: m.c:3:1: error: expected ';' before '}' token"},
      {"the compiler over its memory bound", kOverMemory, true, "the C compiler went over its memory bound of 256 MB"},
      // As cc1 doubles a large block: it names neither what it held nor what it asked for.
      {"the compiler refused a doubling that would cross its memory bound",
       "perl -e 'my $n = 150 << 20; my $a = \"\\0\" x $n; my $b = \"\\0\" x $n' 2>/dev/null;"
       " echo 'virtual memory exhausted: Cannot allocate memory' >&2; exit 1",
       true, "the C compiler went over its memory bound of 256 MB"},
      {"a compile error a small file meets too (a broken header)",
       "echo '/usr/include/stdlib.h:26:10: fatal error: bits/libc-header-start.h: No such file or directory' >&2; exit 1",
       false, "the C compiler failed: /usr/include/stdlib.h:26:10: fatal error: bits/libc-header-start.h: No such file or directory" + not_module},
      {"a driver that cannot start cc1 for want of the machine's memory",
       "echo 'gcc: fatal error: vfork: Cannot allocate memory' >&2; echo 'compilation terminated.' >&2; exit 1", false,
       "the C compiler failed: gcc: fatal error: vfork: Cannot allocate memory" + not_module},
      {"cc1 refused memory far below its bound",
       "echo 'cc1: out of memory allocating 65536 bytes after a total of 9437184 bytes' >&2; exit 1", false,
       "the C compiler failed: cc1: out of memory allocating 65536 bytes after a total of 9437184 bytes" + not_module},
      {"cc1 sent SIGXCPU from outside, far below its CPU bound",
       "echo 'gcc: fatal error: CPU time limit exceeded signal terminated program cc1' >&2; exit 1", false,
       "the C compiler failed: gcc: fatal error: CPU time limit exceeded signal terminated program cc1" + not_module},
      {"a full disk", "echo 'm.c: fatal error: error writing to m.o: No space left on device' >&2; exit 1", false,
       "the C compiler failed: m.c: fatal error: error writing to m.o: No space left on device" + not_module},
      {"cc1 killed from outside", "echo 'gcc: fatal error: Killed signal terminated program cc1' >&2; exit 1", false,
       "the C compiler failed: gcc: fatal error: Killed signal terminated program cc1" + not_module},
      {"the compiler killed from outside", "kill -9 $$", false, "the C compiler failed" + not_module},
      {"a failure without a word", "case \"$*\" in *glue.c*) exit 1;; esac; exec gcc \"$@\"", false,
       "the C compiler failed" + not_module},
  };
  int n = 30;
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const fs::path runs = scratch.dir / ("runs" + std::to_string(n));
    compiled::Settings s = scratch.settings();
    s.cache_dir = (scratch.dir / ("code" + std::to_string(n))).string();
    s.compiler = (scratch.dir / ("cc" + std::to_string(n))).string();
    s.memory_limit_bytes = 256ull << 20;
    write_script(s.compiler, noting_compiler(runs, "fake cc 1", c.then));
    Linked l(s);
    const compiled::Status first = l.built(answer(n));
    ASSERT_EQ(first.state, compiled::State::Unavailable);
    EXPECT_EQ(first.detail, c.detail);
    const size_t before = lines_in(runs);
    const auto again = l.seal(answer(n));
    const compiled::Status after_sealing = compiled::status(*again);
    ASSERT_TRUE(compiled::wait(*again, kBuildTimeout));
    if (c.lasting) {
      EXPECT_EQ(after_sealing.state, compiled::State::Unavailable);
      EXPECT_EQ(after_sealing.detail,
                first.detail + " (in an earlier build; tried again when the tools or their bounds change)");
      EXPECT_EQ(lines_in(runs), before);
    } else {
      EXPECT_EQ(compiled::status(*again).detail, first.detail);
      EXPECT_GT(lines_in(runs), before);
    }
  }
}

// gcc's driver, copied away from the folder it finds its programs by, cannot execute cc1: the
// tools are broken, not the module, so nothing is recorded, and once the driver can run cc1 again
// (the same compiler at the same path, saying the same version) the next process compiles it.
TEST(CompiledBuild, ADriverThatCannotExecuteCc1LeavesTheModuleToBeCompiledOnceItCan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch scratch;
  const fs::path cache = scratch.dir / "code", lone = scratch.dir / "lone", repaired = scratch.dir / "repaired";
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  if (scratch.owner) {
    fs::create_directory(lone);
    fs::copy_file(fs::canonical(program_in_path("gcc")), lone / "gcc");
    write_script(s.compiler, "#!/bin/sh\n"
                             "[ \"$1\" = --version ] && exec gcc --version\n"
                             "[ -e '" + repaired.string() + "' ] && exec gcc \"$@\"\n"
                             "exec '" + (lone / "gcc").string() + "' \"$@\"\n");
    Linked l(s);
    const compiled::Status broken = l.built(answer(15));
    EXPECT_EQ(broken.state, compiled::State::Unavailable);
    EXPECT_EQ(broken.detail, "the C compiler failed: gcc: fatal error: cannot execute 'cc1': execvp: No such file or directory" +
                                 std::string(kNotTheModule));
    for (const auto& e : fs::directory_iterator(cache)) EXPECT_NE(e.path().extension(), ".failed") << e.path();
    std::ofstream(repaired) << "cc1 is back";
  }
  const auto next_process = [&] {
    Linked l(s);
    const auto p = l.seal(answer(15));
    const compiled::State after_sealing = compiled::status(*p).state;
    compiled::wait(*p, kBuildTimeout);
    const uint64_t got = l.run(p, "answer");
    std::fprintf(stderr, "status: %s\n", compiled::status(*p).detail.c_str());
    std::_Exit(got == 15 && after_sealing == compiled::State::Pending && l.last_tier == engine::Tier::Compiled ? 0 : 1);
  };
  EXPECT_EXIT(next_process(), testing::ExitedWithCode(0), testing::HasSubstr("status: compiled by gcc"));
}

// Mounts a small memory-backed disk at `dir` that only this process and those it starts see, in a
// mount namespace of its own (and a user namespace of its own when not run as root), so that
// nothing of it outlives the test. An empty text when it is there, else why not.
std::string mount_small_disk(const fs::path& dir, const char* size) {
  // Another thread would stay in the old namespace and build where the disk is not.
  const std::string status = read_text("/proc/self/status");
  if (status.find("\nThreads:\t1\n") == std::string::npos) return "the test must have a process of its own";
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("no namespace of the test's own: ") + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("mode=0700,size=") + size).c_str()) != 0)
    return std::string("cannot mount a small disk: ") + std::strerror(errno);
  return "";
}

// Unmounted before the scratch folder is removed, so that its mount point goes too.
struct SmallDisk {
  fs::path at;
  ~SmallDisk() {
    if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
  }
};

// A module whose C needs a few megabytes of disk to compile: 256 KiB of data, which wasm2c
// writes as 1.7 MB of C and cc1 as 0.8 MB of assembly, in a second or two.
std::string module_with_data(int answer_value) {
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 256 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    static const char kHex[] = "0123456789abcdef";
    data += {'\\', kHex[(x >> 20) & 15], kHex[(x >> 16) & 15]};
  }
  return "(module (memory 5) (data (i32.const 0) \"" + data + "\") (func (export \"answer\") (result i32) (i32.const " +
         std::to_string(answer_value) + ")))";
}

// Which of the build's tools finds the disk full: the disk fills just before it starts (once:
// the next build has room), leaving less than what it writes.
struct DiskFills {
  const char* what;
  bool in_translation;  // else in the C compile
  const char* left;     // what is left free, as truncate counts it
  // Else the disk keeps its room, and the tool fails once with these words: the user's disk quota
  // used up, which a test cannot set without the administrator's quota tools.
  const char* says = nullptr;
};

void PrintTo(const DiskFills& fills, std::ostream* out) { *out << fills.what; }

class DiskFillsDuringTheBuild : public testing::TestWithParam<DiskFills> {};

// A disk that fills during a build is the machine's, not the module's: the build says so, and
// tries again in a private temporary folder; nothing is recorded, and once the disk has room the
// next process builds the module into the cache.
TEST_P(DiskFillsDuringTheBuild, NothingIsRecordedAndTheNextProcessCompilesOnceThereIsRoom) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DiskFills& fills = GetParam();
  Scratch scratch;
  const fs::path cache = scratch.dir / "code", filler = cache / "filler", filled = scratch.dir / "filled";
  compiled::Settings s = scratch.settings();
  const std::string real = fills.in_translation ? "wasm2c" : "gcc";
  const fs::path wrapper = scratch.dir / real;
  (fills.in_translation ? s.translator : s.compiler) = wrapper.string();
  SmallDisk disk;
  if (scratch.owner) {
    fs::create_directory(cache);
    if (!fills.says) {
      const std::string why = mount_small_disk(cache, "20m");
      if (!why.empty()) GTEST_SKIP() << why;
      disk.at = cache;
    }
    const std::string fill = fills.says ? std::string(" echo '") + fills.says + "' >&2; exit 1;"
                                        : " dd if=/dev/zero of='" + filler.string() + "' bs=64k 2>/dev/null;"
                                          " truncate -s -" + fills.left + " '" + filler.string() + "';";
    write_script(wrapper, "#!/bin/sh\n"
                          "[ \"$1\" = --version ] && exec " + real + " --version\n"
                          "[ -e '" + filled.string() + "' ] || { touch '" + filled.string() + "';" + fill + " }\n"
                          "exec " + real + " \"$@\"\n");
    Linked l(s);
    const compiled::Status first = l.built(module_with_data(21));
    EXPECT_EQ(first.state, compiled::State::Ready) << first.detail;
    EXPECT_THAT(first.detail, testing::StartsWith("compiled by gcc"));
    EXPECT_THAT(first.detail, testing::EndsWith(" (not cached: cannot write into " + cache.string() + ")"));
    for (const auto& e : fs::directory_iterator(cache)) EXPECT_NE(e.path().extension(), ".failed") << e.path();
    fs::remove(filler);
  }
  const auto next_process = [&] {
    Linked l(s);
    const auto p = l.seal(module_with_data(21));
    const compiled::Status after_sealing = compiled::status(*p);
    compiled::wait(*p, kBuildTimeout);
    const uint64_t got = l.run(p, "answer");
    std::fprintf(stderr, "at sealing: %s\nstatus: %s\n", after_sealing.detail.c_str(), compiled::status(*p).detail.c_str());
    const bool cached = compiled::status(*p).detail.find("not cached") == std::string::npos;
    std::_Exit(got == 21 && after_sealing.state == compiled::State::Pending && l.last_tier == engine::Tier::Compiled &&
                       cached
                   ? 0
                   : 1);
  };
  EXPECT_EXIT(next_process(), testing::ExitedWithCode(0), testing::HasSubstr("status: compiled by gcc"));
}

INSTANTIATE_TEST_SUITE_P(CompiledBuild, DiskFillsDuringTheBuild,
                         testing::Values(DiskFills{"InTheCCompile", false, "512K"},
                                         DiskFills{"InTheTranslation", true, "256K"},
                                         DiskFills{"ToItsQuotaInTheCCompile", false, "",
                                                   "cc1: fatal error: error writing to /tmp/ccQ2x1.s: Disk quota exceeded"}),
                         [](const testing::TestParamInfo<DiskFills>& info) { return std::string(info.param.what); });

// Who the tools are is kept in the cache folder for the next process, which then loads cached
// code at sealing without running any tool; it is taken only from a file of the user's own that
// nobody else can write, and only while the tools are the files they were.
TEST(CompiledBuild, WhoTheToolsAreIsKeptForTheNextProcessWhileTheyStayTheSame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch scratch;
  const fs::path cache = scratch.dir / "code", runs = scratch.dir / "runs";
  compiled::Settings s = scratch.settings();
  s.compiler = (scratch.dir / "cc").string();
  if (scratch.owner) {
    write_script(s.compiler, noting_compiler(runs, "fake cc 1", "exec gcc \"$@\""));
    Linked l(s);
    ASSERT_EQ(l.built(answer(12)).state, compiled::State::Ready);
  }
  // The next process: its first cast runs on the code from the cache when it can tell who the
  // tools are; else a build asks them first (which a busy machine may let finish before the cast).
  const auto next_process = [&](bool known) {
    Linked l(s);
    const auto p = l.seal(answer(12));
    const uint64_t got = l.run(p, "answer");
    const engine::Tier first = l.last_tier;
    compiled::wait(*p, kBuildTimeout);
    std::fprintf(stderr, "status: %s\n", compiled::status(*p).detail.c_str());
    std::_Exit(got == 12 && (!known || first == engine::Tier::Compiled) ? 0 : 1);
  };
  auto record = [&] {
    for (const auto& e : fs::directory_iterator(cache))
      if (e.path().filename().string().rfind("toolchain", 0) == 0) return e.path();
    return fs::path();
  };
  size_t before = lines_in(runs);
  EXPECT_EXIT(next_process(true), testing::ExitedWithCode(0), testing::HasSubstr("status: compiled code loaded from the cache"));
  EXPECT_EQ(lines_in(runs), before) << "the next process ran the compiler: " << read_text(runs);

  struct Planted {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const Planted cases[] = {
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a record others can write", [](const fs::path& p) { fs::permissions(p, fs::perms::group_write, fs::perm_options::add); }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = scratch.owner ? record() : fs::path();
    if (scratch.owner) {
      ASSERT_FALSE(at.empty());
      if (std::string(c.what) == "a pipe") fs::remove(at);
      c.plant(at);
    }
    before = lines_in(runs);
    EXPECT_EXIT(next_process(false), testing::ExitedWithCode(0), testing::HasSubstr("status: compiled code loaded from the cache"));
    EXPECT_GT(lines_in(runs), before) << "the tools were not asked";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    EXPECT_EQ(fs::status(at).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  // The compiler replaced by another version: the record is not taken for it.
  if (scratch.owner) write_script(s.compiler, noting_compiler(runs, "fake cc 2", "exec gcc \"$@\""));
  EXPECT_EXIT(next_process(false), testing::ExitedWithCode(0), testing::HasSubstr("status: compiled by fake cc 2"));
}

// A relative cache folder would be wherever the program was started from: it is not used, and
// the user hears of it once.
TEST(CompiledBuild, ARelativeCacheFolderIsRefusedWithALine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch scratch;
  const auto with_relative_cache = [&] {
    if (chdir(scratch.dir.c_str()) != 0) std::_Exit(2);
    setenv("SKERROW_CODE_CACHE", "relative/code", 1);
    compiled::Settings s = compiled::settings_from_environment();
    s = compiled::settings_from_environment();
    s.enabled = true;
    Linked l(s);
    const compiled::Status st = l.built(answer(13));
    const bool made = fs::exists(scratch.dir / "relative");
    std::fprintf(stderr, "status: %s\n", st.detail.c_str());
    std::_Exit(st.state == compiled::State::Ready && !made ? 0 : 1);
  };
  EXPECT_EXIT(with_relative_cache(), testing::ExitedWithCode(0),
              testing::AllOf(testing::StartsWith("skerrow: SKERROW_CODE_CACHE=relative/code is not an absolute path: "
                                                 "compiled code is not cached\nstatus: compiled by "),
                             testing::HasSubstr("(not cached: cache folder relative/code is not an absolute path)\n")));
}

}  // namespace
