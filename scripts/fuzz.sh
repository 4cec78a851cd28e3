#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does (default 600 seconds each).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
./scripts/deps.sh
[ -f build-fuzz/CMakeCache.txt ] || CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTOLVANE_FUZZ=ON
cmake --build build-fuzz --parallel "$(nproc)"
cmake -S . -B build-fuzz -DTOLVANE_FUZZ_SECONDS="$seconds" >/dev/null
ctest --test-dir build-fuzz --output-on-failure --parallel "$(nproc)" --timeout $((seconds + 120))
