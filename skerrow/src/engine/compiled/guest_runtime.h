// The runtime that compiled guest code calls back into: traps, linear memories, tables and
// function types. See rt/wasm-rt.h and rt/abi.h for the contract.
#pragma once

#include <cstdint>

#include "rt/abi.h"

namespace engine::compiled {

const sk_host_api& host_api();

// Runs `body(arg)` inside a trap scope: returns 0 when it returned normally, or the trap code
// when the guest trapped. Scopes nest: a host import that calls back into the guest opens its
// own, so a trap there unwinds only the guest frames above that host import.
uint32_t run_scoped(void (*body)(void*), void* arg);

// The frame limit for an outermost call on this thread: what the native stack left below the
// caller holds, with a margin for the host frames of nested imports.
uint32_t frame_limit();

}  // namespace engine::compiled
