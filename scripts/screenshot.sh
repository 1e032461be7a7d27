#!/usr/bin/env bash
# Makes docs/screenshot.png: the window under a private Xvfb display, against
# the development server, after listing the skins and opening the sample
# skin's file list.
#
# Usage: scripts/screenshot.sh [BUILD_DIR] [OUTPUT]   (default: build, docs/screenshot.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
output=${2:-$root/docs/screenshot.png}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target pelter-gui qvs-devserver layout_probe

work=$(mktemp -d "${TMPDIR:-/tmp}/pelter-shot.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Waits until file $1 has a first line; prints it.
first_line() {
    for _ in $(seq 200); do
        if [[ -s "$1" ]] && read -r line <"$1"; then echo "$line"; return 0; fi
        sleep 0.05
    done
    return 1
}

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
export DISPLAY=":$(first_line "$work/display")"

user=admin@demo.example
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
QVS_DEVSERVER_PASSWORD="$password" "$build/devserver/qvs-devserver" \
    --listen 127.0.0.1:0 --data "$work/qvs" --account "$user" \
    --domain demo.example --domain shop.demo.example \
    --import-skin "quorl-blue=$root/samples/skins/quorl-blue" \
    >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
line=$(first_line "$work/server.out")
port=${line##*:}

QVS_USER="$user" QVS_PASSWORD="$password" "$build/src/bin/pelter-gui/pelter-gui" 2>"$work/gui.log" &
pids+=($!)
window=
for _ in $(seq 200); do
    window=$(xdotool search --name '^quorl Pelter$' 2>/dev/null | head -n1 || true)
    [[ -n "$window" ]] && break
    sleep 0.05
done
[[ -n "$window" ]] || { echo "no window appeared" >&2; cat "$work/gui.log" >&2; exit 1; }
sleep 0.5

# Where a widget is (its centre), from the same layout drawn headlessly.
at() {
    "$build/tests/gui/layout_probe" quorl-blue | awk -F '\t' -v label="$1" '$1 == label { print $2, $3; exit }'
}
click() {
    local position
    position=$(at "$1")
    [[ -n "$position" ]] || { echo "no widget '$1'" >&2; exit 1; }
    # shellcheck disable=SC2086
    xdotool mousemove --window "$window" $position click 1
    sleep "${2:-0.5}"
}

xdotool windowfocus --sync "$window"
click "Port:" 0.3
xdotool key ctrl+a
xdotool type --delay 20 "$port"
click "Skin name:" 0.3
click "List skins" 1
click "quorl-blue" 1
mkdir -p "$(dirname "$output")"
import -window "$window" "$output"
echo "wrote $output"
