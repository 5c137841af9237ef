#!/usr/bin/env bash
# Renders tsdeck's dialogs under the Qt host to PNG files in docs/screenshots/.
# Uses Qt's offscreen platform (no display needed); with SCREENSHOTS_XVFB=1 it
# draws on a private Xvfb server instead, as a desktop would.
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${PRESET:-default}"
out="docs/screenshots"
mkdir -p "$out"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target tsdeck_screenshots -j2
bin="build/$preset/bin/tsdeck_screenshots"

if [ "${SCREENSHOTS_XVFB:-0}" = 1 ]; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$bin" "$out"
else
  QT_QPA_PLATFORM=offscreen "$bin" "$out"
fi
