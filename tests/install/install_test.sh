#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the programs from
# there, away from the build tree; with "deb", also builds the Debian package
# and checks what it holds and depends on.
set -euo pipefail
build=$1
mode=${2:-nodeb}
tmp=$(mktemp -d /tmp/tsdeck_install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/tsdeck bin/tsdeckctl lib/libusbtx.so include/usbtx.h lib/tsdeck/libvexlor.so \
         share/applications/tsdeck.desktop share/man/man1/tsdeck.1 share/man/man1/tsdeckctl.1; do
  [ -e "$tmp/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
if [ -x "$build/bin/tsdeck_icons" ]; then
  [ -s "$tmp/prefix/share/icons/hicolor/48x48/apps/tsdeck.png" ] || { echo "no 48x48 icon"; exit 1; }
fi

# Run from elsewhere, with the build tree out of reach of the loader.
mkdir "$tmp/elsewhere" && cd "$tmp/elsewhere"
devices=$(env -u TSDECK_MACHINE -u LD_LIBRARY_PATH "$tmp/prefix/bin/tsdeckctl" devices)
echo "$devices"
grep -q "^Device-1  H: 20090501 S: 1004022" <<<"$devices" || { echo "the installed driver module was not found"; exit 1; }
grep -q "^USB Device-0" <<<"$devices" || { echo "no USB box through the installed usbtx"; exit 1; }

# A 188-byte stream with PCRs: 2000 packets, a PCR every 20 at 15.04 Mbit/s.
python3 - "$tmp/a.ts" <<'PY'
import sys
out = bytearray()
for n in range(2000):
    p = bytearray([0xFF] * 188); p[0:4] = bytes([0x47, 0x01, 0x00, 0x10 | (n & 15)])
    if n % 20 == 0:
        t = n * 2700; base, ext = t // 300, t % 300
        p[3] = 0x30 | (n & 15); p[4] = 7; p[5] = 0x10
        p[6:12] = bytes([(base >> 25) & 255, (base >> 17) & 255, (base >> 9) & 255, (base >> 1) & 255,
                         ((base & 1) << 7) | 0x7E | (ext >> 8), ext & 255])
    out += p
open(sys.argv[1], "wb").write(out)
PY
measure=$("$tmp/prefix/bin/tsdeckctl" measure --tsv "$tmp/a.ts")
echo "$measure"
grep -q $'\t188\t0x100\t15040\t' <<<"$measure" || { echo "measure from the installed tree failed"; exit 1; }

if [ "$mode" = deb ]; then
  (cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null)
  deb=$(ls "$tmp"/deb/tsdeck_*.deb)
  dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || { echo "the package's dependencies were not computed"; exit 1; }
  dpkg-deb -c "$deb" >"$tmp/contents"
  grep -q "./usr/lib/tsdeck/libvexlor.so" "$tmp/contents" || { echo "the package lacks the driver module"; exit 1; }
  grep -q "./usr/share/applications/tsdeck.desktop" "$tmp/contents" || { echo "the package lacks the desktop entry"; exit 1; }
fi
echo "install ok"
