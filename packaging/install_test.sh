#!/usr/bin/env bash
# The installs as a user gets them, tried from the outside:
#   install_test.sh prefix BUILD    cmake --install into a scratch prefix
#   install_test.sh package BUILD   the Debian package (cpack), passed by
#                                   lintian, unpacked with dpkg -x into a
#                                   scratch root
# Then the installed programs run: --version, --help, every option of their
# help in their manual page, the bash completion, and the installed vane-emu
# booting the installed board image with the installed vane talking to it.
set -euo pipefail
mode=$1
build=$2
scratch=$(mktemp -d)
emu_pid=""
cleanup() {
    [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "install test ($mode): $*" >&2
    exit 1
}

case $mode in
prefix)
    cmake --install "$build" --prefix "$scratch/usr" >/dev/null
    ;;
package)
    (cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null) || fail "cpack failed"
    deb=$(ls "$scratch"/out/*.deb)
    info=$(dpkg-deb --info "$deb")
    grep -q '^ Package: vane$' <<<"$info" || fail "no package name in $deb"
    grep -q '^ Depends: .*libc6' <<<"$info" || fail "no library dependencies in $deb"
    grep -q '^ Recommends: bash-completion$' <<<"$info" || fail "bash-completion not recommended"
    # Debian's own checks of a package: any error fails the test (the
    # overrides in packaging/lintian-overrides say why each one is there).
    lintian --fail-on error "$deb" >"$scratch/lintian" 2>&1 ||
        fail "lintian found errors in $deb: $(grep -v '^running with root' "$scratch/lintian")"
    # dpkg -i --root would need a whole system in the root (its database and
    # every dependency); unpacking the package shows what it installs.
    dpkg -x "$deb" "$scratch"
    ;;
*) fail "mode is prefix or package" ;;
esac

root=$scratch/usr
for f in bin/vane bin/vane-emu; do
    [ -x "$root/$f" ] || fail "$f not installed"
done
"$root/bin/vane" --version | grep -q '^vane [0-9.]* (git ' || fail "vane --version"
"$root/bin/vane-emu" --version | grep -q '^vane-emu [0-9.]* (git ' || fail "vane-emu --version"
"$root/bin/vane-emu" --help | grep -q '^Usage: vane-emu' || fail "vane-emu --help"

# Every option the programs list is in their manual page.
options() {
    "$@" --help | sed -n 's/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p'
}
man_has() { # page, option: the option as roff writes it (\- for each -)
    zcat "$root/share/man/man1/$1.gz" | grep -qF -- "$(sed 's/-/\\-/g' <<<"$2")" ||
        fail "$2 missing from packaging/man/$1"
}
for o in $(options "$root/bin/vane-emu"); do man_has vane-emu.1 "$o"; done
for o in $(options "$root/bin/vane"); do man_has vane.1 "$o"; done
for sub in $("$root/bin/vane" --help | sed -n '/^Subcommands:/,$s/^  \([a-z][a-z-]*\) .*/\1/p'); do
    zcat "$root/share/man/man1/vane.1.gz" | grep -q "^\.SS $sub\$" || fail "subcommand $sub missing from vane.1"
    for o in $(options "$root/bin/vane" "$sub"); do man_has vane.1 "$o"; done
done

# The completion, as bash-completion would load it.
completions=$root/share/bash-completion/completions
got=$(PATH=$root/bin:$PATH bash -c "source '$completions/vane'; COMP_WORDS=(vane se); COMP_CWORD=1; _vane; echo \${COMPREPLY[*]}")
[ "$got" = "settings set" ] || fail "completing 'vane se' gave '$got'"
got=$(PATH=$root/bin:$PATH bash -c "source '$completions/vane-emu'; COMP_WORDS=(vane-emu --ke); COMP_CWORD=1; _vane_emu; echo \${COMPREPLY[*]}")
[ "$got" = "--keys" ] || fail "completing 'vane-emu --ke' gave '$got'"

# The installed board, and the installed tool talking to it.
image=$root/share/vane/vane.elf
if [ ! -f "$image" ]; then
    [ -f "$(dirname "$build")/arm/firmware/vane.elf" ] && fail "the board image was not installed"
    echo "install test: no board image built; the programs alone were tried"
    exit 0
fi
"$root/bin/vane-emu" --fast --for 1 --uart0 none --uart1 none "$image" || fail "the installed board did not run"
"$root/bin/vane-emu" --uart0 none --uart1 "pty:$scratch/board" --bt on --flash "$scratch/flash" \
    "$image" 2>"$scratch/emu.err" &
emu_pid=$!
for _ in $(seq 100); do
    [ -e "$scratch/board" ] && break
    sleep 0.1
done
"$root/bin/vane" -d "$scratch/board" --timeout 30 settings >"$scratch/settings" ||
    fail "vane settings against the installed board: $(cat "$scratch/settings")"
grep -q '^rate      100 Hz$' "$scratch/settings" || fail "unexpected settings: $(cat "$scratch/settings")"
