#!/usr/bin/env bash
# Installs every Debian package that building, testing and running tsdeck needs.
# Idempotent: packages already present are left alone; nothing is fetched from
# anywhere but the Debian archive.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libtomlplusplus-dev nlohmann-json3-dev
  multicat tstools ffmpeg
  libsrt-openssl-dev srt-tools   # srt:// bindings, and the peer their tests and benchmark run against
  qt6-base-dev qt6-qpa-plugins xvfb xauth fonts-noto-cjk
  qt6-httpserver-dev qt6-websockets-dev libssl-dev chromium nodejs
  prometheus-cpp-dev python3-prometheus-client
  prometheus   # promtool for the alerting rules' tests; the server for the scrape test
  xdotool x11-apps   # driving the dialogs by hand on a private Xvfb (xdotool, xwd)
  dpkg-dev file lintian   # cpack's Debian packages: dpkg-shlibdeps, file, and lintian's checks
  systemd man-db          # systemd-analyze verify of the service unit (it looks up the unit's man page)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# npm installs the web page's chart library at build time; a Node.js from
# elsewhere may bring its own npm, Debian's comes as a package of its own.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
