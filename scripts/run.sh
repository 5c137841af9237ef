#!/usr/bin/env bash
# Sets up the machine, builds tsdeck and runs it on its built-in machine
# (or on the machine file named by TSDECK_MACHINE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tsdeck tsdeckctl

if [ $# -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  # No desktop for the dialogs: serve them to a browser instead, on this
  # machine only. tsdeck prints the URL to open; Ctrl-C ends it as Exit does.
  echo "No display here: starting tsdeck --web 127.0.0.1:8080 (open the URL it prints; Ctrl-C ends it)."
  echo "The machine tsdeck uses:"
  build/default/bin/tsdeckctl devices || true
  exec build/default/bin/tsdeck --web 127.0.0.1:8080
fi
exec build/default/bin/tsdeck "$@"
