#!/bin/bash
# SPDX-License-Identifier: MIT
# What gets installed: the manual page lints clean; cmake --install and the .deb carry the
# program, its page, its copyright and changelog, the plug rule and the user units where udev and
# the user manager read them, the uinput rule and the drop-in in the documents, and nothing else;
# those files parse; every source file names its licence; the README's commands work as given
# from the top, the tests' build among them, their package passes lintian, and the program's
# -version is the package's.
# Usage: install.sh SOURCE_DIR BUILD_DIR TARVIK [sanitized | long]
# With long, the README's commands end with its test command, which builds the whole suite twice
# over, in a copy of the sources: a long run.
set -euo pipefail
src=$1 build=$2 tarvik=$3 mode=${4-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The block of a document marked for this test, taken from the document itself so that the two
# cannot drift apart: the ```LANG block (sh unless given) after a line <!-- install test: NAME -->.
marked() {
        awk -v mark="<!-- install test: $2 -->" -v open="\`\`\`${3:-sh}" '
                $0 == mark { found = 1; next }
                found == 1 && $0 == open { found = 2; next }
                found == 2 && $0 == "```" { exit }
                found == 2 { print }
                found == 1 { exit }
        ' "$1"
}

# What an install holds under its prefix, and nothing else: the files of contrib/ where each is
# read (the plug rule where udev reads its rules, the units where the user manager reads them,
# the login unit wanted by every user's default.target and graphical-session.target), and the
# rule that gives /dev/uinput, and the drop-in of the units before profiles, in the documents.
rule=lib/udev/rules.d/70-tarvik.rules
units=lib/systemd/user
contrib=share/doc/tarvik/contrib
declare -A fromcontrib=(["$rule"]=70-tarvik.rules ["$units/tarvik@.service"]=tarvik@.service
        ["$units/tarvik-login.service"]=tarvik-login.service
        ["$contrib/71-tarvik-uinput.rules"]=71-tarvik-uinput.rules
        ["$contrib/tarvik@.service.d/uinput.conf"]=tarvik@.service.d/uinput.conf)
wants=("$units/default.target.wants/tarvik-login.service"
        "$units/graphical-session.target.wants/tarvik-login.service")
installed=(bin/tarvik share/man/man1/tarvik.1.gz share/doc/tarvik/copyright
        share/doc/tarvik/changelog.gz "${!fromcontrib[@]}" "${wants[@]}")
rules=(70-tarvik.rules 71-tarvik-uinput.rules)
# The README's blocks that need a booted systemd, which the systemd VM test (tests/driver) runs.
plugblocks="plug-reload plug-rules plug-profile plug-pad plug-start"

# That the install under root (a prefix, as $stage/usr) holds what it should and nothing more,
# a prefix within it (local) left aside: contrib's files as they are, the wants as links to the
# login unit beside them. what names the install in the messages.
holds() {
        local root=$1 what=$2 f list want
        list=$(cd "$root" && find . -path ./local -prune -o ! -type d -print | sed 's|^\./||' |
                LC_ALL=C sort)
        want=$(printf '%s\n' "${installed[@]}" | LC_ALL=C sort)
        [ "$list" = "$want" ] || fail "$what under $root, < missing, > not wanted:"$'\n'"$(
                diff <(echo "$want") <(echo "$list") | grep '^[<>]')"
        for f in "${!fromcontrib[@]}"; do
                cmp -s "$root/$f" "$src/contrib/${fromcontrib[$f]}" ||
                        fail "$what: $f is not contrib/${fromcontrib[$f]}"
        done
        for f in "${wants[@]}"; do
                if [ ! -L "$root/$f" ] || [ "$(readlink "$root/$f")" != ../tarvik-login.service ]
                then
                        fail "$what: $f is no link to ../tarvik-login.service"
                fi
        done
}

# The README from the top, as a newcomer follows it: its marked sh blocks, in their order, run
# at the top of a copy of the source tree (its build folder is the user's, not this one), with
# sudo doing nothing; apt checking that the packages it is given are installed (tools/test
# installed them), and a .deb into a staging folder; tarvik the one staged there; and tools/test
# stopping once it has built the suite, which would otherwise run this test again in the copy.
# The plug-* blocks need a booted systemd: the systemd VM test (tests/driver) runs them.
readmeblocks="packages build cmake-install package demo records uninstall-cmake test"
# shellcheck disable=SC2016 # for the shell that runs the commands
standins='sudo() { "$@"; }
apt() {
        [ "$1" = install ] || return 1
        shift
        local p
        for p; do
                case "$p" in
                *.deb) dpkg-deb -x "$p" "$DESTDIR" ;;
                *) dpkg-query -W -f="\${Status}\n" "$p" 2>/dev/null | grep -qx "install ok installed" ||
                        { echo "apt install: no package $p is installed here" >&2; return 1; } ;;
                esac
        done
}
tools/test() { command tools/test --build "$@"; }
'
copy=$tmp/readme-source
stage=$tmp/readme-stage
# Runs the commands marked NAME in FILE in the copy, through the command in the array wrap, after
# the commands in first and before those in last.
wrap=() first='' last=''
runmarked() {
        local commands out
        commands=$(marked "$src/$1" "$2")
        [ -n "$commands" ] || fail "$1 has no sh block marked '<!-- install test: $2 -->'"
        out=$(cd "$copy" && DESTDIR=$stage PATH=$stage/usr/local/bin:$stage/usr/bin:$PATH \
                CMAKE_BUILD_PARALLEL_LEVEL=4 "${wrap[@]}" \
                bash -euo pipefail -c "$standins$first$commands$last" 2>&1) ||
                fail "$1's commands '$2' failed:"$'\n'"$commands"$'\n'"$out"
}
# That the README's commands installed tarvik under the staged PREFIX, of the version expected.
hastarvik() {
        local root=$stage$1 out
        holds "$root" "the README's install into $1"
        out=$("$root/bin/tarvik" -version) || fail "the README's $root/bin/tarvik -version: status $?"
        [ "$out" = "tarvik $version" ] || fail "the README's $root/bin/tarvik -version printed '$out'"
}
# What tools/test must leave as it was: the README's build, its cache and its binary.
userbuild() { (cd "$copy" && sha256sum build/CMakeCache.txt build/tarvik); }
# The uninstall names the machine's own paths: it runs in a mount namespace where /usr/local is
# a tmpfs holding what was staged there, and so can remove nothing else.
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
        mountns=(unshare --mount)
elif unshare --map-root-user --mount true 2>/dev/null; then
        mountns=(unshare --map-root-user --mount)
else
        mountns=()
fi
fromthetop() {
        local names name before uninstalled='' tested=''
        names=$(sed -n 's/^<!-- install test: \(.*\) -->$/\1/p' "$src/README.md" |
                grep -v '^plug-' | tr '\n' ' ')
        [ "$names" = "$readmeblocks " ] ||
                fail "README.md's marked blocks are '$names', not those this test runs: $readmeblocks"
        names=$(sed -n 's/^<!-- install test: \(plug-.*\) -->$/\1/p' "$src/README.md" | tr '\n' ' ')
        [ "$names" = "$plugblocks " ] ||
                fail "README.md's blocks for systemd are '$names', not those its VM test runs: $plugblocks"
        mkdir "$copy" "$stage"
        tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
        for name in $readmeblocks; do
                wrap=() first='' last=''
                case "$name" in
                uninstall-cmake)
                        if [ ${#mountns[@]} -eq 0 ]; then
                                echo "skipped: the README's uninstall, with no mount namespace here"
                                continue
                        fi
                        wrap=("${mountns[@]}")
                        first="mount -t tmpfs tmpfs /usr/local"$'\n'
                        first+="cp -a '$stage/usr/local/.' /usr/local/"$'\n'
                        last=$'\n'"find /usr/local -mindepth 1 -path '*tarvik*' >'$tmp/left'"
                        ;;
                test)
                        if [ "$mode" != long ]; then
                                echo "skipped: the README's test command, run by install_long"
                                continue
                        fi
                        before=$(userbuild)
                        # A cache of another tree in tools/test's folder, as a tree copied with
                        # its build folders brings: tools/test makes the folder afresh.
                        mkdir "$copy/build-test"
                        cp "$build/CMakeCache.txt" "$copy/build-test/"
                        ;;
                esac
                runmarked README.md "$name"
                case "$name" in
                cmake-install) hastarvik /usr/local ;;
                package) hastarvik /usr ;;
                uninstall-cmake)
                        [ ! -s "$tmp/left" ] ||
                                fail "the README's uninstall left:"$'\n'"$(cat "$tmp/left")"
                        uninstalled=", uninstalls from /usr/local"
                        ;;
                test)
                        [ "$(userbuild)" = "$before" ] ||
                                fail "tools/test changed the README's build folder"
                        for b in build-test build-asan; do
                                [ -x "$copy/$b/tests/cmdline_test" ] || fail "tools/test built no $b"
                        done
                        tested="; the tests build in folders of their own, the README's build as it was"
                        ;;
                esac
        done
        echo "ok: the README's commands from the top: the packages are there; tarvik builds," \
                "installs with cmake into /usr/local and as a package into /usr, plays the demo" \
                "and a recording$uninstalled$tested"
}

# The long run: the README's commands from the top alone, its test command last; the quick run
# has made every other check of this build.
if [ "$mode" = long ]; then
        version=$("$tarvik" -version)
        version=${version#tarvik }
        fromthetop
        exit 0
fi

# The manual page: no warnings from either formatter.
out=$(mandoc -T lint -W warning "$src/tarvik.1" 2>&1) || fail "mandoc: $out"
[ -z "$out" ] || fail "mandoc: $out"
out=$(groff -mdoc -ww -z "$src/tarvik.1" 2>&1) || fail "groff: $out"
[ -z "$out" ] || fail "groff: $out"
echo "ok: manual page lints clean"

# cmake --install into staging folders, under /usr as the package and /usr/local as the README.
for prefix in /usr /usr/local; do
        DESTDIR="$tmp/stage" cmake --install "$build" --prefix $prefix >/dev/null
        holds "$tmp/stage$prefix" "cmake --install --prefix $prefix"
done
echo "ok: cmake --install into /usr and /usr/local stages the binary, the manual page, the" \
        "copyright, the changelog, the plug rule in lib/udev/rules.d, the units in" \
        "lib/systemd/user, wanted by default.target and graphical-session.target, and the" \
        "uinput rule and drop-in in $contrib"

# The Debian package, as dpkg would unpack it.
out=$(cd "$build" && cpack -G DEB -B "$tmp/deb" 2>&1) || fail "cpack: $out"
deb=$(ls "$tmp"/deb/*.deb)
mkdir "$tmp/unpacked"
dpkg-deb -x "$deb" "$tmp/unpacked"
[ "$(ls -A "$tmp/unpacked")" = usr ] || fail "$deb installs outside /usr: $(ls -A "$tmp/unpacked")"
holds "$tmp/unpacked/usr" "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
for p in libx11-6 libxtst6 libxkbcommon0 libevdev2; do
        grep -qw "$p" <<<"$depends" || fail "$deb does not depend on $p: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qw xkb-data <<<"$recommends" || fail "$deb does not recommend xkb-data: $recommends"
echo "ok: $(basename "$deb") holds the same under /usr, needs libx11-6, libxtst6," \
        "libxkbcommon0 and libevdev2, recommends xkb-data"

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

# The user units as a user manager reads them, in a home and a runtime folder of their own: the
# units where the user manager looks for them, under both prefixes; the unit alone and with the
# -uinput drop-in, their commands pointed at the binary just built (systemd checks that each
# command exists, and tarvik is not installed here).
if command -v systemd-analyze >/dev/null; then
        unit=$tmp/unit
        mkdir -p "$unit/tarvik@.service.d" "$tmp/home" "$tmp/run"
        chmod 700 "$tmp/run"
        at() { sed -E "s|^(ExecStart\|ExecCondition)=tarvik |\1=$1 |" "$2"; }
        analyze() {
                HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_RUNTIME_DIR=$tmp/run \
                        systemd-analyze --user "$@" 2>&1
        }
        paths=$(analyze unit-paths) || fail "systemd-analyze unit-paths: $paths"
        for prefix in /usr /usr/local; do
                grep -qxF "$prefix/$units" <<<"$paths" ||
                        fail "the user manager does not read $prefix/$units:"$'\n'"$paths"
        done
        verify() { analyze verify --man=no "$unit/tarvik@js0.service"; }
        at "$tarvik" "$src/contrib/tarvik@.service" >"$unit/tarvik@.service"
        out=$(verify) || fail "systemd-analyze: $out"
        [ -z "$out" ] || fail "systemd-analyze: $out"
        # That both commands were read: with either pointed at no file, verify fails.
        for line in ExecStart ExecCondition; do
                at "$tarvik" "$src/contrib/tarvik@.service" |
                        sed "s|^$line=$tarvik |$line=$tmp/none |" >"$unit/tarvik@.service"
                verify >/dev/null && fail "systemd-analyze did not check tarvik@.service's $line"
        done
        at "$tarvik" "$src/contrib/tarvik@.service" >"$unit/tarvik@.service"
        echo "ok: the user manager reads /usr/$units and /usr/local/$units;" \
                "systemd-analyze --user verifies tarvik@js0.service"

        dropin=$unit/tarvik@.service.d/uinput.conf
        at "$tarvik" "$src/contrib/tarvik@.service.d/uinput.conf" >"$dropin"
        out=$(verify) || fail "systemd-analyze, with uinput.conf: $out"
        [ -z "$out" ] || fail "systemd-analyze, with uinput.conf: $out"
        # That the drop-in was read at all: with its command pointed at no file, verify fails.
        at "$tmp/none" "$src/contrib/tarvik@.service.d/uinput.conf" >"$dropin"
        verify >/dev/null && fail "systemd-analyze did not read tarvik@.service.d/uinput.conf"
        echo "ok: systemd-analyze --user verifies tarvik@js0.service with" \
                "tarvik@.service.d/uinput.conf"

        out=$(analyze verify --man=no "$src/contrib/tarvik-login.service") ||
                fail "systemd-analyze, tarvik-login.service: $out"
        [ -z "$out" ] || fail "systemd-analyze, tarvik-login.service: $out"
        echo "ok: systemd-analyze --user verifies tarvik-login.service"
else
        echo "skipped: no systemd-analyze here"
fi

# The udev rules: udevadm verify came with systemd 253. Before it, udevadm test reads every
# rule and names each file whose line it had to ignore; it also writes under /dev and /run, so
# it runs in a mount namespace of its own with tmpfs there and in the rules' folders, which hold
# only the rules installed: the package's plug rule where it installs it, or the CMake install
# under /usr/local, and the uinput rule where the README has the administrator copy it. Each
# must be read, from there, without a complaint.
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
        for r in "${rules[@]}"; do
                out=$(udevadm verify "$src/contrib/$r" 2>&1) || fail "udevadm: $out"
        done
        echo "ok: udevadm verify passes ${rules[*]}"
elif command -v udevadm >/dev/null && [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null
then
        for prefix in /usr /usr/local; do
                if [ $prefix = /usr ]; then
                        root=$tmp/unpacked/usr
                else
                        root=$tmp/stage/usr/local
                fi
                # shellcheck disable=SC2016 # expanded by the inner shell
                out=$(unshare --mount bash -c '
                        set -e
                        for d in /dev /run /etc/udev/rules.d /usr/lib/udev/rules.d /usr/local; do
                                mount -t tmpfs tmpfs "$d"
                        done
                        mkdir -p "$2/$3"
                        cp "$1/$3/70-tarvik.rules" "$2/$3/"
                        cp "$1/$4/71-tarvik-uinput.rules" /etc/udev/rules.d/
                        udevadm test --action=add /sys/devices/virtual/mem/null 2>&1 >/dev/null |
                                grep -F tarvik || true
                ' - "$root" $prefix "$(dirname "$rule")" "$contrib" 2>&1) ||
                        fail "udevadm test, the rules under $prefix: $out"
                expected="Reading rules file: $prefix/$rule"$'\n'
                expected+="Reading rules file: /etc/udev/rules.d/71-tarvik-uinput.rules"
                [ "$out" = "$expected" ] ||
                        fail "udevadm test, the rules under $prefix: ${out:-no rule was read}"
        done
        echo "ok: udevadm test reads 70-tarvik.rules where the package and a CMake install into" \
                "/usr/local put it, and 71-tarvik-uinput.rules from /etc/udev/rules.d, without a" \
                "complaint"
else
        echo "skipped: neither udevadm verify nor root and unshare for udevadm test here"
fi

# The package the README's commands build, checked as a distribution checks one: lintian with
# its information tags, among them the hardening ones. Once, from the normal build's run: what
# it builds does not depend on the build at hand.
if [ "$mode" = sanitized ]; then
        echo "skipped: the README's package, checked in the normal build's run"
        exit 0
fi

fromthetop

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
runmarked docs/package.md maintainer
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
