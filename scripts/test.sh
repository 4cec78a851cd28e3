#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and integration tests, end-to-end
# tests under Xvfb, page tests and a bounded fuzz run. Ends with the line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=0
# Adds the counts of a ctest log ("NN% tests passed, F tests failed out of T").
count_ctest() {
  local line total bad
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$1" | tail -n 1)
  if [ -z "$line" ]; then
    grep -q "No tests were found" "$1" && return 0
    failed=$((failed + 1)); return 0
  fi
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

if ! ./scripts/deps.sh; then
  echo "test: installing dependencies failed"; failed=$((failed + 1)); finish
fi
if ! ./scripts/build.sh; then
  echo "test: the build failed"; failed=$((failed + 1)); finish
fi

jobs=$(nproc)
ctest --test-dir build --output-on-failure --parallel "$jobs" --timeout 300 2>&1 | tee build/ctest.log
count_ctest build/ctest.log

# Bounded fuzz run: a separate clang build with libFuzzer and sanitizers.
if compgen -G "tests/fuzz/fuzz_*.cpp" >/dev/null; then
  generator=""
  [ -f build-fuzz/CMakeCache.txt ] || generator="-G Ninja"
  # shellcheck disable=SC2086
  if CC=clang CXX=clang++ cmake -S . -B build-fuzz $generator -DTOLVANE_FUZZ=ON \
       -DTOLVANE_FUZZ_SECONDS="${TOLVANE_FUZZ_SECONDS:-20}" >build-fuzz.log 2>&1 \
     && cmake --build build-fuzz --parallel "$jobs" >>build-fuzz.log 2>&1; then
    ctest --test-dir build-fuzz --output-on-failure --parallel "$jobs" 2>&1 | tee build-fuzz/ctest.log
    count_ctest build-fuzz/ctest.log
  else
    tail -n 40 build-fuzz.log
    echo "test: the fuzz build failed"; failed=$((failed + 1))
  fi
fi
finish
