#!/bin/bash
# SPDX-License-Identifier: MIT
# What gets installed: the manual page lints clean, cmake --install and the .deb carry the
# program, its page and the start-on-plug files, and those files parse.
# Usage: install.sh SOURCE_DIR BUILD_DIR TARVIK
set -euo pipefail
src=$1 build=$2 tarvik=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

contrib=usr/share/doc/tarvik/contrib
installed=(usr/bin/tarvik usr/share/man/man1/tarvik.1 "$contrib/70-tarvik.rules"
        "$contrib/tarvik@.service" "$contrib/71-tarvik-uinput.rules"
        "$contrib/tarvik@.service.d/uinput.conf")
rules=(70-tarvik.rules 71-tarvik-uinput.rules)

# The manual page: no warnings from either formatter.
out=$(mandoc -T lint -W warning "$src/tarvik.1" 2>&1) || fail "mandoc: $out"
[ -z "$out" ] || fail "mandoc: $out"
out=$(groff -mdoc -ww -z "$src/tarvik.1" 2>&1) || fail "groff: $out"
[ -z "$out" ] || fail "groff: $out"
echo "ok: manual page lints clean"

# cmake --install into a staging folder.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr >/dev/null
for f in "${installed[@]}"; do
        [ -f "$tmp/stage/$f" ] || fail "cmake --install left out $f"
done
echo "ok: cmake --install stages the binary, the manual page and the files of contrib/"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null) || fail "cpack"
deb=$(ls "$tmp"/deb/*.deb)
paths=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for f in "${installed[@]}"; do
        grep -qxF "./$f" <<<"$paths" || fail "$deb lacks ./$f"
done
# Shipped, not switched on: nothing of contrib/ where udev or systemd would act on it.
if grep -E '^\./(etc|usr/lib|lib)/(udev|systemd)/' <<<"$paths"; then
        fail "$deb installs the files above where udev or systemd reads them"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for p in libx11-6 libxtst6; do
        grep -qw "$p" <<<"$depends" || fail "$deb does not depend on $p: $depends"
done
echo "ok: $(basename "$deb") holds the binary, the manual page and contrib/, needs libx11-6 and libxtst6"

# The user unit alone and with the -uinput drop-in, their commands pointed at the binary just
# built: systemd checks that the command exists, and tarvik is not installed here.
if command -v systemd-analyze >/dev/null; then
        unit=$tmp/unit
        mkdir -p "$unit/tarvik@.service.d"
        at() { sed "s|^ExecStart=tarvik |ExecStart=$1 |" "$2"; }
        verify() { systemd-analyze verify --man=no "$unit/tarvik@js0.service" 2>&1; }
        at "$tarvik" "$src/contrib/tarvik@.service" >"$unit/tarvik@.service"
        out=$(verify) || fail "systemd-analyze: $out"
        [ -z "$out" ] || fail "systemd-analyze: $out"
        echo "ok: systemd-analyze verifies tarvik@js0.service"

        dropin=$unit/tarvik@.service.d/uinput.conf
        at "$tarvik" "$src/contrib/tarvik@.service.d/uinput.conf" >"$dropin"
        out=$(verify) || fail "systemd-analyze, with uinput.conf: $out"
        [ -z "$out" ] || fail "systemd-analyze, with uinput.conf: $out"
        # That the drop-in was read at all: with its command pointed at no file, verify fails.
        at "$tmp/none" "$src/contrib/tarvik@.service.d/uinput.conf" >"$dropin"
        verify >/dev/null && fail "systemd-analyze did not read tarvik@.service.d/uinput.conf"
        echo "ok: systemd-analyze verifies tarvik@js0.service with tarvik@.service.d/uinput.conf"
else
        echo "skipped: no systemd-analyze here"
fi

# The udev rules: udevadm verify came with systemd 253. Before it, udevadm test reads every
# rule and names each file whose line it had to ignore; it also writes under /dev and /run, so
# it runs in a mount namespace of its own with tmpfs there and only the one rule to read.
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
        for r in "${rules[@]}"; do
                out=$(udevadm verify "$src/contrib/$r" 2>&1) || fail "udevadm: $out"
        done
        echo "ok: udevadm verify passes ${rules[*]}"
elif command -v udevadm >/dev/null && [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null
then
        for r in "${rules[@]}"; do
                # shellcheck disable=SC2016 # expanded by the inner shell
                out=$(unshare --mount bash -c '
                        set -e
                        for d in /dev /run /etc/udev/rules.d /usr/lib/udev/rules.d; do
                                mount -t tmpfs tmpfs "$d"
                        done
                        cp "$1" /etc/udev/rules.d/
                        udevadm test --action=add /sys/devices/virtual/mem/null 2>&1 >/dev/null |
                                grep -F "/etc/udev/rules.d/$2" || true
                ' - "$src/contrib/$r" "$r" 2>&1) || fail "udevadm test, $r: $out"
                [ "$out" = "Reading rules file: /etc/udev/rules.d/$r" ] ||
                        fail "udevadm test, $r: ${out:-the file was not read}"
        done
        echo "ok: udevadm test reads ${rules[*]} without a complaint"
else
        echo "skipped: neither udevadm verify nor root and unshare for udevadm test here"
fi
