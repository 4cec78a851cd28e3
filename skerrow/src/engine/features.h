// The WebAssembly features the sandbox takes: what the metering pass reads and writes, what the
// interpreter runs and what the compiled tier translates. One set, so that a module one of them
// accepts is never refused by another.
#pragma once

#include "wabt/feature.h"

namespace engine::meter {

wabt::Features sandbox_features();

}  // namespace engine::meter
