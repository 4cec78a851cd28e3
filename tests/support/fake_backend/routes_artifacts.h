#pragma once
// The module download route of the fake backend.
//
// GET /v1/artifacts/<hash> answers the sample module (build/wasm_samples/*.wasm) whose SHA-256
// is <hash>, or 404 when none matches.
#include <filesystem>
#include <string>

#include "fake_backend.h"

namespace fake {
void add_artifact_routes(Backend& backend);
// The content address of a compiled sample module ("upper" for upper.wasm), and its path.
std::string sample_digest(const std::string& name);
std::filesystem::path sample_path(const std::string& name);
}  // namespace fake
