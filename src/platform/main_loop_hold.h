#pragma once
// Keeps the program's main loop (the default GLib main context, where GTK runs) from running
// anything while it lives, for a thread that uses state the main loop's handlers also use.
//
// A running main loop is parked inside a callback of its own; a main loop that is not running
// (before it starts, after it ends, or in tests and tools that never run one) is owned instead, so
// that one starting meanwhile waits. The constructor returns only once one of the two holds:
// work that runs beside the main loop after a time limit is exactly the race this prevents.
#include <memory>

typedef struct _GSource GSource;

namespace platform {

class MainLoopHold {
 public:
  MainLoopHold();
  ~MainLoopHold();
  MainLoopHold(const MainLoopHold&) = delete;
  MainLoopHold& operator=(const MainLoopHold&) = delete;

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
  GSource* park_ = nullptr;  // the parking callback queued on a running main loop
  bool owns_context_ = false;
};

}  // namespace platform
