#!/usr/bin/env bash
# cmake --install puts the programs, the man pages, the menu entry, the icons
# at every hicolor size, the AppStream file and the bash completion below the
# prefix given, inside DESTDIR; the installed programs run from there.
# usage: install_rules_test.sh BUILD_DIR VERSION_FILE
set -uo pipefail
build_dir=$1
version=$(head -n 1 "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=/opt/pelter-test
root=$scratch/root

if ! DESTDIR=$root cmake --install "$build_dir" --prefix "$prefix" > "$scratch/install.log" 2>&1; then
    cat "$scratch/install.log"; echo "FAIL: cmake --install failed"; exit 1
fi
status=0
fail() { echo "FAIL: $*"; status=1; }

app=example.quorl.Pelter
expected=(
    bin/pelter bin/pelter-gui bin/qvs-devserver
    share/man/man1/pelter.1 share/man/man1/pelter-gui.1 share/man/man1/qvs-devserver.1
    share/applications/$app.desktop share/metainfo/$app.metainfo.xml
    share/bash-completion/completions/pelter
)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/$app.png")
done
for file in "${expected[@]}"; do
    [[ -f "$root$prefix/$file" ]] || fail "$prefix/$file is not installed"
done
for size in 16 22 24 32 48 64 128 256; do
    icon=$root$prefix/share/icons/hicolor/${size}x${size}/apps/$app.png
    [[ -f "$icon" ]] || continue
    seen=$(identify -format '%wx%h' "$icon")
    [[ "$seen" == "${size}x${size}" ]] || fail "the ${size}x${size} icon is $seen"
done
# Nothing outside the prefix.
outside=$(cd "$root" && find . -type f ! -path ".$prefix/*")
[[ -z "$outside" ]] || fail "installed outside $prefix: $outside"
for program in pelter qvs-devserver; do
    seen=$("$root$prefix/bin/$program" --version 2>&1)
    [[ "$seen" == "$program $version" ]] || fail "installed $program --version printed '$seen'"
done
grep -q "^Exec=pelter-gui$" "$root$prefix/share/applications/$app.desktop" || fail "the menu entry does not start pelter-gui"
grep -q "^\.TH PELTER 1 .*\"pelter $version\"" "$root$prefix/share/man/man1/pelter.1" || fail "pelter.1 does not name version $version"
exit $status
