#!/usr/bin/env bash
# Configuring again with nothing changed must leave the build header alone: every source includes
# it, so a rewritten header rebuilds the whole program. Configures a small project that includes the
# real build-info script, gives its header an old build time, and checks that a second configure
# keeps that time and leaves the build with nothing to do.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/project"
cp -r "$source_dir/cmake" "$work/project/cmake"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(reconfigure_probe VERSION 1.2.3 LANGUAGES CXX)
include(cmake/build_info.cmake)
add_executable(probe main.cpp)
target_include_directories(probe PRIVATE ${CMAKE_BINARY_DIR}/generated)
CMAKE
cat >"$work/project/main.cpp" <<'CPP'
#include "build_config.h"
int main() { return build::build_epoch > 0 ? 0 : 1; }
CPP

header="$work/out/generated/build_config.h"
cmake -S "$work/project" -B "$work/out" -G Ninja >/dev/null
# An old build time makes the check independent of the clock: a configure that does not read it
# back writes the current time, whatever second it is.
sed -i -E 's/build_epoch = [0-9]+;/build_epoch = 1000000000;/' "$header"
cmake --build "$work/out" >/dev/null

cmake -S "$work/project" -B "$work/out" >/dev/null
if ! grep -q "build_epoch = 1000000000;" "$header"; then
  echo "FAIL: a second configure wrote a new build time:"; grep build_epoch "$header"; exit 1
fi
plan=$(cmake --build "$work/out" -- -n)
if ! grep -q "no work to do" <<<"$plan"; then
  echo "FAIL: a second configure left work to do:"; echo "$plan"; exit 1
fi

# A changed input still renders a new header (the version here), with a new build time.
sed -i 's/VERSION 1.2.3/VERSION 1.2.4/' "$work/project/CMakeLists.txt"
cmake -S "$work/project" -B "$work/out" >/dev/null
if grep -q "build_epoch = 1000000000;" "$header" || ! grep -q '"1.2.4"' "$header"; then
  echo "FAIL: a changed version kept the old header:"; cat "$header"; exit 1
fi
echo "PASS"
