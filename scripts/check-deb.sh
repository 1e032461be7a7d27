#!/usr/bin/env bash
# Checks the packages that make deb built: lintian finds nothing but the
# explained overrides, and once installed into a scratch root the programs,
# the man pages, the menu entry and the completion are in place and work.
# As root the packages are installed with dpkg --root into an empty dpkg
# database (their libraries come from this machine, so dependencies are not
# checked inside the root); otherwise they are unpacked with dpkg -x.
# usage: check-deb.sh [DIR]   (default build-deb, where make deb puts them)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
shopt -s nullglob
packages=("$dir"/pelter_*.deb "$dir"/qvs-devserver_*.deb)
changes=("$dir"/*.changes)
if [[ ${#packages[@]} -ne 2 || ${#changes[@]} -ne 1 ]]; then
    echo "expected the two packages and one .changes file in $dir (make deb)" >&2
    exit 1
fi

echo "lintian ${changes[0]}"
lintian --fail-on error,warning,info --info --display-info "${changes[0]}"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
if [[ $(id -u) -eq 0 ]]; then
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    dpkg --root="$root" --force-depends --install "${packages[@]}"
    dpkg --root="$root" --status pelter qvs-devserver | grep -q "^Status: install ok installed"
else
    for package in "${packages[@]}"; do dpkg -x "$package" "$root"; done
fi

version=$(head -n 1 VERSION)
status=0
fail() { echo "FAIL: $*"; status=1; }
seen=$("$root/usr/bin/pelter" --version) || fail "installed pelter --version failed"
[[ "$seen" == "pelter $version" ]] || fail "installed pelter --version printed '$seen'"
"$root/usr/bin/qvs-devserver" --help | grep -q "^Usage: qvs-devserver" || fail "installed qvs-devserver --help"
[[ -x "$root/usr/bin/pelter-gui" ]] || fail "pelter-gui is not installed"
for page in pelter pelter-gui qvs-devserver; do
    man -l "$root/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q . || fail "man page $page(1) does not render"
done
desktop-file-validate "$root/usr/share/applications/example.quorl.Pelter.desktop" || fail "the menu entry"
appstreamcli validate --no-net "$root/usr/share/metainfo/example.quorl.Pelter.metainfo.xml" || fail "the metainfo"
[[ -f "$root/usr/share/icons/hicolor/48x48/apps/example.quorl.Pelter.png" ]] || fail "the 48x48 icon"
# The completion of the installed pelter, from the installed file.
commands=$(PATH="$root/usr/bin:$PATH" bash --norc -c '
    source "$1/usr/share/bash-completion/completions/pelter"
    COMP_WORDS=(pelter de); COMP_CWORD=1; _pelter; echo "${COMPREPLY[*]}"' _ "$root")
[[ "$commands" == "deploy defaults" || "$commands" == "defaults deploy" ]] || fail "completion of 'pelter de' gave '$commands'"
# What an installed user reads: the guide, the window's guide and an example
# targets file that the installed pelter reads as it is.
doc=$root/usr/share/doc/pelter
for file in README.md docs/window.md docs/cli.md docs/screenshot.png; do
    [[ -f "$doc/$file" ]] || fail "$file is not in /usr/share/doc/pelter"
done
# The README's links to the guides hold there as in the source tree.
for link in $(grep -o '](docs/[^)#]*' "$doc/README.md" | cut -c3- | sort -u); do
    [[ -f "$doc/$link" ]] || fail "the installed README links to $link, which is not installed"
done
example=$doc/examples/targets.toml
if [[ -f "$example" ]]; then
    names=$(HOME=/nonexistent "$root/usr/bin/pelter" targets --names --config "$example") ||
        fail "the installed pelter does not read the example targets file"
    [[ "$names" == $'staging\nproduction' ]] || fail "the example targets file lists '$names'"
else
    fail "the example targets file is not in /usr/share/doc/pelter/examples"
fi
# Without completion and a folder picker the window's Browse and the
# terminal's completion do nothing: the package recommends both.
recommends=$(dpkg-deb -f "$dir"/pelter_*.deb Recommends)
[[ "$recommends" == "bash-completion, xdg-desktop-portal | zenity | kdialog" ]] ||
    fail "pelter recommends '$recommends'"
[[ $status -eq 0 ]] && echo "the installed packages work: pelter $version, qvs-devserver"
exit $status
