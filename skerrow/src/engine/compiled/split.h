// Splits wasm2c's C output into several translation units that compile in parallel: a large
// module as one unit costs gcc minutes and more than a gigabyte in one process.
#pragma once

#include <string>
#include <vector>

namespace engine::compiled {

// Returns `parts` sources (fewer when there are fewer functions), or none when the source does
// not have the layout this was written for (then it is compiled whole). The first holds
// everything but the other parts' function bodies; the others hold the shared definitions (the
// header, macros and helpers), declarations of every function and their share of the bodies.
// The module's functions lose `static` so that the parts can call each other: the object is
// built with hidden visibility, so nothing outside it sees them.
std::vector<std::string> split_translation(const std::string& source, size_t parts);

}  // namespace engine::compiled
