// The scripted fake backend as a program, for end-to-end and page tests.
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections, then serves until killed.
// "--port N" binds that port (a build whose backend origin is this server needs a fixed one);
// without it a free port is taken. "--samples" lists the sample actions (sample_actions.h) in
// place of the test actions.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "fake_backend.h"
#include "sample_actions.h"

int main(int argc, char** argv) {
  int port = 0;
  bool samples = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--samples") == 0) samples = true;
  }
  fake::Backend backend;
  if (samples) fake::add_sample_routes(backend);
  for (auto set : fake::route_sets()) set(backend);
  backend.start(port);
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
