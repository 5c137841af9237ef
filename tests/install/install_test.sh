#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the programs from
# there, away from the build tree; the installed service unit passes
# systemd-analyze verify.
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d /tmp/tsdeck_install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/tsdeck bin/tsdeckctl lib/$multiarch/libusbtx.so.1 lib/$multiarch/libusbtx.so include/usbtx.h \
         lib/tsdeck/libvexlor.so lib/tsdeck/libtskernel.so share/applications/tsdeck.desktop \
         share/man/man1/tsdeck.1.gz share/man/man1/tsdeckctl.1.gz share/doc/tsdeck/examples/machine.toml \
         lib/systemd/system/tsdeck-web.service; do
  [ -e "$tmp/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
if [ -x "$build/bin/tsdeck_icons" ]; then
  [ -s "$tmp/prefix/share/icons/hicolor/48x48/apps/tsdeck.png" ] || { echo "no 48x48 icon"; exit 1; }
fi

# The unit names the installed program; verify also finds its manual page.
verify=$(MANPATH="$tmp/prefix/share/man" systemd-analyze verify "$tmp/prefix/lib/systemd/system/tsdeck-web.service" 2>&1) \
  || { echo "$verify"; echo "systemd-analyze verify failed"; exit 1; }
[ -z "$verify" ] || { echo "$verify"; echo "systemd-analyze verify has something to say"; exit 1; }
grep -q "^ExecStart=$tmp/prefix/bin/tsdeck --web " "$tmp/prefix/lib/systemd/system/tsdeck-web.service" \
  || { echo "the unit does not start the installed tsdeck"; exit 1; }

# The unit's own command line starts the web console: its state directory
# stands in for /var/lib/tsdeck, which systemd would make. The token file is
# written, the service's alone.
state=$tmp/state
mkdir -p "$state/media"
exec_start=$(sed -n 's/^ExecStart=//p' "$tmp/prefix/lib/systemd/system/tsdeck-web.service")
exec_start=${exec_start//\$\{TSDECK_WEB_ADDRESS\}/127.0.0.1:0}
exec_start=${exec_start//\/var\/lib\/tsdeck/$state}
read -r -a command <<<"$exec_start"
(cd "$tmp" && exec env -u LD_LIBRARY_PATH XDG_CONFIG_HOME="$state" "${command[@]}" >"$tmp/web.out" 2>&1) &
web=$!
for _ in $(seq 1 300); do grep -q "^tsdeck: open http://127.0.0.1:" "$tmp/web.out" && break
  kill -0 $web 2>/dev/null || break; sleep 0.1; done
kill -TERM $web 2>/dev/null || true
wait $web || true
grep -q "^tsdeck: open http://127.0.0.1:" "$tmp/web.out" || { cat "$tmp/web.out"; echo "the unit's command did not serve"; exit 1; }
[ "$(stat -c %a "$state/token")" = 600 ] || { echo "the token file is not the service's alone"; exit 1; }

# Run from elsewhere, with the build tree out of reach of the loader and no
# machine file but the built-in one.
mkdir "$tmp/elsewhere" "$tmp/config" && cd "$tmp/elsewhere"
devices=$(env -u TSDECK_MACHINE -u LD_LIBRARY_PATH XDG_CONFIG_HOME="$tmp/config" "$tmp/prefix/bin/tsdeckctl" devices)
echo "$devices"
grep -q "^Machine: built-in default$" <<<"$devices" || { echo "not the built-in machine"; exit 1; }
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
echo "install ok"
