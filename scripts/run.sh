#!/usr/bin/env bash
# Sets up the machine, builds tsdeck and runs it on its built-in machine
# (or on the machine file named by TSDECK_MACHINE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tsdeck tsdeckctl

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  # The dialogs need a desktop. Without one, show what tsdeck would find on
  # its machine, so the build and the machine are seen to work.
  echo "tsdeck needs a display for its dialogs (none here: run this from a desktop session)."
  echo "The machine tsdeck would use:"
  exec build/default/bin/tsdeckctl devices
fi
exec build/default/bin/tsdeck "$@"
