#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite in the
# default, asan and tsan builds, one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0
for preset in ${TSDECK_PRESETS:-default asan tsan}; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
