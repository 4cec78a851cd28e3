#pragma once
// The nine host imports of module "skerrow": the guest's only way out. Each reads its request
// envelope from guest memory, checks it against the grant, charges and records the effect, calls
// the host through a wrapper that keeps host time out of the compute budget, and writes the reply
// back into a buffer from the guest's own "alloc".
#include <optional>

#include "skerrow/engine/engine.h"

namespace skerrow::shims {

// Registers the imports in the order "fetch", "delegate", "llm_open", "llm_next", "price",
// "invoke", "emit", "log", "seed".
engine::Result<> define_imports(engine::Linker& linker);

}  // namespace skerrow::shims
