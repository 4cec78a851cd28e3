/*
 * Starts detached threads; spawn_detached turns the false of try_spawn_detached into an abort,
 * after the message has gone to standard error.
 */
#include "common/detached_thread.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

bool try_spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    return false;
  }
}

void spawn_detached(std::function<void()> body) {
  if (!try_spawn_detached(std::move(body))) std::abort();
}
