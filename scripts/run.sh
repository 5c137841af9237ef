#!/usr/bin/env bash
# Sets up the machine, builds tsdeck and runs it on its built-in machine
# (or on the machine file named by TSDECK_MACHINE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tsdeck
exec build/default/bin/tsdeck "$@"
