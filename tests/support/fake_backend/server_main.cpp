// The scripted fake backend as a program, for end-to-end and page tests.
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections, then serves until killed.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "fake_backend.h"

int main() {
  fake::Backend backend;
  for (auto set : fake::route_sets()) set(backend);
  backend.start();
  std::printf("listening on %s\n", backend.url().c_str());
  std::fflush(stdout);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int sig = 0;
  sigwait(&signals, &sig);
  backend.stop();
  return 0;
}
