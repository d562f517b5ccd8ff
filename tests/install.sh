#!/bin/bash
# SPDX-License-Identifier: MIT
# What gets installed: the manual page lints clean, cmake --install and the .deb carry the
# program, its page, its copyright and changelog and the start-on-plug files, and those files
# parse; every source file names its licence; the README's commands for building and installing
# work as given, their package passes lintian, and the program's -version is the package's.
# Usage: install.sh SOURCE_DIR BUILD_DIR TARVIK [sanitized]
set -euo pipefail
src=$1 build=$2 tarvik=$3 sanitized=${4-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

contrib=usr/share/doc/tarvik/contrib
installed=(usr/bin/tarvik usr/share/man/man1/tarvik.1.gz usr/share/doc/tarvik/copyright
        usr/share/doc/tarvik/changelog.gz "$contrib/70-tarvik.rules"
        "$contrib/tarvik@.service" "$contrib/71-tarvik-uinput.rules"
        "$contrib/tarvik@.service.d/uinput.conf" "$contrib/tarvik-login.service")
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
echo "ok: cmake --install stages the binary, the manual page, the copyright, the changelog" \
        "and the files of contrib/"

# The Debian package.
out=$(cd "$build" && cpack -G DEB -B "$tmp/deb" 2>&1) || fail "cpack: $out"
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
for p in libx11-6 libxtst6 libxkbcommon0 libevdev2; do
        grep -qw "$p" <<<"$depends" || fail "$deb does not depend on $p: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qw xkb-data <<<"$recommends" || fail "$deb does not recommend xkb-data: $recommends"
echo "ok: $(basename "$deb") holds the binary, the manual page and contrib/, needs libx11-6, libxtst6, libxkbcommon0 and libevdev2, recommends xkb-data"

# What the program says it is, the package says too.
version=$(dpkg-deb -f "$deb" Version)
out=$("$tarvik" -version) || fail "tarvik -version: status $?"
[ "$out" = "tarvik $version" ] || fail "tarvik -version printed '$out', the package is $version"
echo "ok: tarvik -version prints the package's version, $version"

# Every file of the sources opens with its licence, after a #! line if it has one.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        missing=
        while IFS= read -r f; do
                case "$f" in README.md | NEWS.md | LICENSE | .* | */.*) continue ;; esac
                head -2 "$src/$f" | grep -q 'SPDX-License-Identifier: MIT' || missing="$missing $f"
        done < <(git -C "$src" ls-files)
        [ -z "$missing" ] || fail "no SPDX-License-Identifier line at the top of:$missing"
        echo "ok: every source file opens with SPDX-License-Identifier: MIT"
else
        echo "skipped: no git checkout here to list the source files"
fi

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
        out=$(systemd-analyze verify --man=no "$src/contrib/tarvik-login.service" 2>&1) ||
                fail "systemd-analyze, tarvik-login.service: $out"
        [ -z "$out" ] || fail "systemd-analyze, tarvik-login.service: $out"
        echo "ok: systemd-analyze verifies tarvik-login.service"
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

# The package the README's commands build, checked as a distribution checks one: lintian with
# its information tags, among them the hardening ones. Once, from the normal build's run: what
# it builds does not depend on the build at hand.
if [ "$sanitized" = sanitized ]; then
        echo "skipped: the README's package, checked in the normal build's run"
        exit 0
fi

# The README's own commands for building and installing, taken from the README itself so that
# the two cannot drift apart: each is a ```sh block after a line <!-- install test: NAME -->.
# They run as a user would run them, at the top of a copy of the source tree (its build folder
# is the user's, not this one), with sudo doing nothing and apt installing into a staging folder.
marked() {
        awk -v mark="<!-- install test: $2 -->" '
                $0 == mark { found = 1; next }
                found == 1 && $0 == "```sh" { found = 2; next }
                found == 2 && $0 == "```" { exit }
                found == 2 { print }
                found == 1 { exit }
        ' "$1"
}
# shellcheck disable=SC2016 # for the shell that runs the commands
standins='sudo() { "$@"; }
apt() {
        [ "$1" = install ] || return 1
        shift
        for deb; do dpkg-deb -x "$deb" "$DESTDIR"; done
}
'
copy=$tmp/readme-source
mkdir "$copy"
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
# Runs the commands marked NAME in FILE, with DESTDIR as the staging folder.
runmarked() {
        local commands out
        commands=$(marked "$src/$1" "$2")
        [ -n "$commands" ] || fail "$1 has no sh block marked '<!-- install test: $2 -->'"
        out=$(cd "$copy" && DESTDIR=$3 CMAKE_BUILD_PARALLEL_LEVEL=4 \
                bash -euo pipefail -c "$standins$commands" 2>&1) ||
                fail "$1's commands '$2' failed:"$'\n'"$commands"$'\n'"$out"
}
runmarked README.md build "$tmp/unused"
runmarked README.md cmake-install "$tmp/readme-cmake"
runmarked README.md package "$tmp/readme-apt"
for root in "$tmp/readme-cmake/usr/local" "$tmp/readme-apt/usr"; do
        for f in bin/tarvik share/man/man1/tarvik.1.gz share/doc/tarvik/contrib/70-tarvik.rules; do
                [ -f "$root/$f" ] || fail "the README's commands did not install $root/$f"
        done
        out=$("$root/bin/tarvik" -version) || fail "the README's $root/bin/tarvik -version: status $?"
        [ "$out" = "tarvik $version" ] || fail "the README's $root/bin/tarvik -version printed '$out'"
done
echo "ok: the README's commands build tarvik, and install it with cmake into /usr/local and" \
        "as a package into /usr"

readme=$copy/build
# Prints lintian's tags of the package built now; fails only when lintian itself does.
lint() {
        rm -f "$readme"/*.deb
        out=$(cd "$readme" && cpack -G DEB 2>&1) || fail "the README's cpack: $out"
        # In a TMPDIR of its own: lintian leaves its mldbm-elf-* files there.
        mkdir -p "$tmp/lintian"
        TMPDIR=$tmp/lintian lintian -I --fail-on none "$readme"/tarvik_*.deb 2>"$tmp/lintian.err" ||
                fail "lintian ended with status $?: $(cat "$tmp/lintian.err")"
}
# The default maintainer names the project with no address: lintian reports that field and the
# changelog's signature, and nothing else.
tags=$(lint)
rest=$(grep -Ev '^[EW]: tarvik: (malformed-contact Maintainer|syntax-error-in-debian-changelog) ' \
        <<<"$tags" || true)
[ -z "$rest" ] || fail "lintian -I on the README's package:"$'\n'"$rest"
echo "ok: lintian -I on the README's package reports only its default maintainer:"
sed 's/^/    /' <<<"$tags"

# With a maintainer set, as docs/package.md says a packager does, not a tag at all.
runmarked docs/package.md maintainer "$tmp/unused"
maintainer=$(marked "$src/docs/package.md" maintainer |
        sed -n 's/.*-DTARVIK_MAINTAINER="\([^"]*\)".*/\1/p')
[ -n "$maintainer" ] || fail "docs/package.md's command sets no TARVIK_MAINTAINER"
out=$(cmake --build "$readme" -j 4 2>&1) || fail "the README's build, a maintainer set: $out"
tags=$(lint)
[ -z "$tags" ] || fail "lintian -I on the README's package, a maintainer set:"$'\n'"$tags"
deb=$(ls "$readme"/tarvik_*.deb)
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "the maintainer set is not the package's"
# dpkg-shlibdeps gives the version of each library that the binary needs.
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6 (>= ' <<<"$depends" || fail "Depends not computed by dpkg-shlibdeps: $depends"
# The stack protector leaves its trace in the binary; lintian looks for the other hardening.
mkdir "$tmp/readme-root"
dpkg-deb -x "$deb" "$tmp/readme-root"
# Not grep -q: it stops reading at the first match, and readelf, still writing, then ends by
# SIGPIPE, which pipefail takes as the pipeline's failure.
readelf --dyn-syms -W "$tmp/readme-root/usr/bin/tarvik" | grep __stack_chk_fail >/dev/null ||
        fail "the README's binary has no stack protector"
out=$("$tmp/readme-root/usr/bin/tarvik" -version)
[ "$out" = "tarvik $(dpkg-deb -f "$deb" Version)" ] || fail "the README's tarvik -version: $out"
echo "ok: lintian -I on the README's package, with a maintainer set, reports nothing; Depends:" \
        "$depends"
