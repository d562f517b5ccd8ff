#!/bin/bash
# What gets installed: the manual page lints clean, cmake --install and the .deb carry the
# program and its page, and the start-on-plug files parse.
# Usage: install.sh SOURCE_DIR BUILD_DIR TARVIK
set -euo pipefail
src=$1 build=$2 tarvik=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The manual page: no warnings from either formatter.
out=$(mandoc -T lint -W warning "$src/tarvik.1" 2>&1) || fail "mandoc: $out"
[ -z "$out" ] || fail "mandoc: $out"
out=$(groff -mdoc -ww -z "$src/tarvik.1" 2>&1) || fail "groff: $out"
[ -z "$out" ] || fail "groff: $out"
echo "ok: manual page lints clean"

# cmake --install into a staging folder.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/tarvik usr/share/man/man1/tarvik.1; do
        [ -f "$tmp/stage/$f" ] || fail "cmake --install left out $f"
done
echo "ok: cmake --install stages the binary and the manual page"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null) || fail "cpack"
deb=$(ls "$tmp"/deb/*.deb)
listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tarvik ./usr/share/man/man1/tarvik.1; do
        grep -q " $f\$" <<<"$listing" || fail "$deb lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for p in libx11-6 libxtst6; do
        grep -qw "$p" <<<"$depends" || fail "$deb does not depend on $p: $depends"
done
echo "ok: $(basename "$deb") holds the binary and the manual page, needs libx11-6 and libxtst6"

# The user unit, with ExecStart pointed at the binary just built: systemd checks that the
# command exists, and tarvik is not installed here.
if command -v systemd-analyze >/dev/null; then
        mkdir "$tmp/unit"
        sed "s|^ExecStart=tarvik |ExecStart=$tarvik |" "$src/contrib/tarvik@.service" \
                >"$tmp/unit/tarvik@.service"
        out=$(systemd-analyze verify --man=no "$tmp/unit/tarvik@js0.service" 2>&1) ||
                fail "systemd-analyze: $out"
        [ -z "$out" ] || fail "systemd-analyze: $out"
        echo "ok: systemd-analyze verifies tarvik@js0.service"
else
        echo "skipped: no systemd-analyze here"
fi

# The udev rule: udevadm verify came with systemd 253.
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
        out=$(udevadm verify "$src/contrib/70-tarvik.rules" 2>&1) || fail "udevadm: $out"
        echo "ok: udevadm verifies 70-tarvik.rules"
else
        echo "skipped: no udevadm verify here"
fi
