#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does (default 600 seconds each).
set -euo pipefail
cd "$(dirname "$0")/.."
export TOLVANE_FUZZ_SECONDS=${1:-600}
./scripts/deps.sh
generator=""
[ -f build-fuzz/CMakeCache.txt ] || generator="-G Ninja"
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B build-fuzz $generator -DTOLVANE_FUZZ=ON -DTOLVANE_FUZZ_SECONDS="$TOLVANE_FUZZ_SECONDS"
cmake --build build-fuzz --parallel "$(nproc)"
ctest --test-dir build-fuzz --output-on-failure --parallel "$(nproc)" --timeout $((TOLVANE_FUZZ_SECONDS + 120))
