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
# The recorder is drawn on the built-in machine (one card, generator input),
# with its card open so that the lock and the input rate show; the player on
# the same machine with three files listed, one of them gone (a red row),
# while it plays the first.
cmake --build --preset "$preset" --target tsdeck_screenshots recorder_screenshot player_screenshot -j2

for program in tsdeck_screenshots recorder_screenshot player_screenshot; do
  bin="build/$preset/bin/$program"
  if [ "${SCREENSHOTS_XVFB:-0}" = 1 ]; then
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$bin" "$out"
  else
    QT_QPA_PLATFORM=offscreen "$bin" "$out"
  fi
done
