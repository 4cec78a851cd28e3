// The build's child processes (wasm2c, the C compiler and everything the compiler starts): each
// runs in a process group of its own under a small supervising process, so that the whole tree
// ends together, whether the build finishes, is stopped, outlives its time or the program dies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace engine::compiled {

struct ChildLimits {
  uint64_t memory_bytes = 0;  // address space of each process of the tree; 0: none
  uint64_t cpu_seconds = 0;   // CPU time of each process of the tree; 0: none
  // A backstop only: CPU time is the real bound, since a busy machine may give a build a sliver
  // of a core for a long time.
  std::chrono::seconds wall{3600};
};

struct ChildResult {
  enum class End {
    Exited,       // exit status in `exit_code`
    Crashed,      // a signal ended it
    OverMemory,   // a process of the tree ran out of memory at the bound, as the supervisor saw it
    OverCpu,      // a process of the tree used up its CPU time
    OverWall,     // the backstop: killed after `wall`
    Stopped,      // the program asked it to stop
    NotStarted,
  };
  End end = End::NotStarted;
  int exit_code = -1;
  // What the tree wrote to stdout and stderr: all of it, or its first 8 KiB and its last 4 KiB.
  std::string output;
  double cpu_seconds = 0;   // user and system time of the whole tree
  uint64_t peak_rss_bytes = 0;  // the largest process of the tree
  // The largest address space the supervisor saw a process of the tree reach (its high-water
  // mark), looked at every few milliseconds while memory is bounded: a process that grows and
  // ends between two looks is seen at its size at the last one.
  uint64_t peak_address_space_bytes = 0;

  bool ran() const { return end == End::Exited && exit_code == 0; }
};

// Runs a program (never through a shell) in `dir` at a lower priority with its output captured.
// `stop` is polled: once it reads true the tree is killed. Before returning, every process of the
// tree has ended.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& dir, const ChildLimits& limits,
                      const std::atomic<bool>& stop);

// Whose a failed run is, as far as the run itself tells.
enum class Fault {
  // The tree reached a bound, as its supervisor saw: the same input fails again under it.
  Input,
  // The program reported an error of its own (a compile error): the input's only when the same
  // program, under the same bounds, handles a small good input at that moment.
  Uncertain,
  // Not the input's: a stop, the backstop, a kill from outside, what the machine ran short of
  // (memory below the bound, disk, processes, descriptors), a program that could not start or
  // could not start its own programs (a driver without cc1), or one that failed without a word.
  // The next run may pass.
  Elsewhere,
};
Fault fault_of(const ChildResult& r);

// Ends the reason of a failure that is not the module's: the user should know that the module is
// not held to blame and why it will be tried again.
inline constexpr char kNotTheModule[] = " (the tools or the machine, not the module: tried again at the next start)";

// One line that says why a child run failed, e.g. "the C compiler went over its memory bound
// of 2048 MB", with `what` naming the program; a failure that is not the input's (`fault`) says
// so, since it is not recorded.
std::string describe_failure(const std::string& what, const ChildResult& r, const ChildLimits& limits, Fault fault);

}  // namespace engine::compiled
