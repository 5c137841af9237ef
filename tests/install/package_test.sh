#!/usr/bin/env bash
# Builds the Debian packages from the build tree (cpack), has lintian look at
# them (an error fails; a warning is shown), installs them with dpkg into a
# throwaway root and runs the programs from there.
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d /tmp/tsdeck_package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack failed"; }
cd "$tmp/deb"
program=$(ls tsdeck_*.deb) library=$(ls libusbtx1_*.deb) dev=$(ls libusbtx-dev_*.deb)
version=$(dpkg-deb -f "$program" Version)
for ddeb in tsdeck-dbgsym libusbtx1-dbgsym; do
  [ -s "${ddeb}_${version}_$(dpkg-deb -f "$program" Architecture).ddeb" ] || fail "no $ddeb package"
done

# What a Debian maintainer checks first.
lintian --fail-on error --tag-display-limit 0 "$program" "$library" "$dev" >"$tmp/lintian" 2>&1 \
  || { cat "$tmp/lintian"; fail "lintian found errors"; }
grep -v "^running with root privileges" "$tmp/lintian" || true

# The fields and files the packages are for.
dpkg-deb -f "$program" Maintainer | grep -vq "localhost" || fail "the maintainer is on localhost"
dpkg-deb -f "$program" Depends | grep -q "libqt6widgets6" || fail "the programs' dependencies were not computed"
dpkg-deb -f "$program" Depends | grep -q "libusbtx1 (= $version)" || fail "tsdeck does not depend on its usbtx"
dpkg-deb -f "$library" Depends | grep -q "libstdc++6" || fail "the library's dependencies were not computed"
dpkg-deb -I "$library" shlibs | grep -q "^libusbtx 1 libusbtx1 " || fail "no shlibs entry for libusbtx.so.1"
dpkg-deb -I "$library" triggers | grep -q "activate-noawait ldconfig" || fail "no ldconfig trigger"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for want in "$program ./usr/lib/tsdeck/libvexlor.so" "$program ./usr/share/applications/tsdeck.desktop" \
            "$program ./usr/share/man/man1/tsdeckctl.1.gz" "$program ./usr/lib/systemd/system/tsdeck-web.service" \
            "$program ./usr/share/doc/tsdeck/examples/machine.toml" "$program ./usr/share/doc/tsdeck/copyright" \
            "$program ./usr/share/doc/tsdeck/changelog.Debian.gz" \
            "$library ./usr/lib/$multiarch/libusbtx.so.1 -> " "$library ./usr/lib/tsdeck/libtskernel.so" \
            "$dev ./usr/include/usbtx.h" "$dev ./usr/lib/$multiarch/libusbtx.so -> libusbtx.so.1"; do
  deb=${want%% *} path=${want#* }
  dpkg-deb -c "$deb" >"$tmp/contents"
  grep -qF "$path" "$tmp/contents" || fail "$deb lacks $path"
done

# Everything the install rules install is in one of the packages (a rule
# with a component of its own would silently stay out).
cmake --install "$build" --prefix "$tmp/all/usr" >/dev/null
(cd "$tmp/all" && find . ! -type d | sort) >"$tmp/installed"
for deb in "$program" "$library" "$dev"; do dpkg-deb -c "$deb"; done \
  | awk '$1 !~ /^d/ {print $6}' | grep -v "^./usr/share/lintian/" | sort >"$tmp/packaged"
grep -v "^./usr/share/lintian/" "$tmp/installed" | diff - "$tmp/packaged" >"$tmp/missing" \
  || { cat "$tmp/missing"; fail "installed files and packaged files differ"; }

# Installed with dpkg into a root of its own. Its database knows none of the
# system's packages, hence --force-depends; the maintainer scripts run
# without a chroot, the root having no shell of its own; root's rights are
# not needed for a root of one's own.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root --log=/dev/null -i "$library" "$program" "$dev" \
  >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg could not install the packages"; }
for f in usr/bin/tsdeck usr/bin/tsdeckctl usr/lib/tsdeck/libvexlor.so usr/lib/$multiarch/libusbtx.so.1; do
  file -L "$root/$f" | grep -q ", stripped" || fail "$f is not stripped"
done
# Every library the programs load from the package comes from the root.
ldd "$root/usr/bin/tsdeckctl" | grep -E "libusbtx|libtskernel" | grep -v "=> $root/" && fail "a library from outside the root"

# Run from the root, with no machine file but one in the user's configuration.
mkdir -p "$tmp/config/tsdeck" "$tmp/elsewhere" && cd "$tmp/elsewhere"
run() { env -u TSDECK_MACHINE -u LD_LIBRARY_PATH HOME="$tmp/elsewhere" XDG_CONFIG_HOME="$tmp/config" "$@"; }
run "$root/usr/bin/tsdeckctl" --version | grep -q "$(dpkg-deb -f "$tmp/deb/$program" Version | cut -d- -f1)" \
  || fail "tsdeckctl --version does not say the package's version"
devices=$(run "$root/usr/bin/tsdeckctl" devices)
echo "$devices"
grep -q "^Machine: built-in default$" <<<"$devices" || fail "not the built-in machine"
grep -q "^Device-1  H: 20090501 S: 1004022" <<<"$devices" || fail "the installed driver module was not found"
grep -q "^USB Device-0  the box answers" <<<"$devices" || fail "no USB box through the installed usbtx"
# The example the package ships, copied where a user puts it, with a card added.
{ cat "$root/usr/share/doc/tsdeck/examples/machine.toml"; printf '[[card]]\nasi_in = "null"\n'; } \
  >"$tmp/config/tsdeck/machine.toml"
devices=$(run "$root/usr/bin/tsdeckctl" devices)
echo "$devices"
grep -qF "Machine: $tmp/config/tsdeck/machine.toml (the user's configuration)" <<<"$devices" \
  || fail "the user's machine file was not used"
grep -q "^Device-2  .*ASI Unlock" <<<"$devices" || fail "the user's machine lacks its second card"
echo "package ok"
