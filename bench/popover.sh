#!/usr/bin/env bash
# Popover timings in the real program, under a private display.
# Usage: bench/popover.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
cmake --build "$build" --target tolvane bench_popover >/dev/null
exec "$here/../scripts/with-display.sh" "$build/bench/bench_popover" "$build/tolvane" "$here/../tests/e2e/popover/e2e_smoke.js"
