#!/usr/bin/env bash
# Makes the README's screenshots: the window under a private Xvfb display,
# against the development server, after the README's demo steps (the defaults
# section opened and loaded, the skins listed, the sample skin and one of its
# files opened), at the window's default size (docs/screenshot.png) and at its
# minimum size (docs/screenshot-minimum.png); then at both sizes an image of
# the sample skin shown as a picture (docs/screenshot-image{,-minimum}.png), a
# deploy to two targets at once, one of them refusing a file
# (docs/screenshot-targets{,-minimum}.png) and, last because its table moves
# what lies below the form, the plan of the sample folder
# (docs/screenshot-plan{,-minimum}.png). The window gets a config folder of its
# own: the targets file of the shots, and nothing of the user's remembered form.
#
# Usage: scripts/screenshot.sh [BUILD_DIR] [OUTPUT_DIR]   (default: build, docs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
output_dir=${2:-$root/docs}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target pelter-gui pelter qvs-devserver layout_probe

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
# -noreset: the X server must not reset when its last client (an xdotool or
# import call) goes, or a window connecting meanwhile is refused.
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
export DISPLAY=":$(first_line "$work/display")"

user=admin@demo.example
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
QVS_DEVSERVER_PASSWORD="$password" "$build/src/apps/qvs-devserver/qvs-devserver" \
    --listen 127.0.0.1:0 --data "$work/qvs" --account "$user" \
    --domain demo.example --domain shop.demo.example \
    --import-skin "quorl-blue=$root/samples/skins/quorl-blue" \
    >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
line=$(first_line "$work/server.out")
port=${line##*:}

# The second target: a server that refuses one file of the sample skin.
QVS_DEVSERVER_PASSWORD="$password" "$build/src/apps/qvs-devserver/qvs-devserver" \
    --listen 127.0.0.1:0 --data "$work/qvs-edge" --account "$user" \
    --fault refuse-file:css/site.css \
    >"$work/edge.out" 2>"$work/edge.log" &
pids+=($!)
line=$(first_line "$work/edge.out")
edge_port=${line##*:}
mkdir -p "$work/config/pelter" "$work/state"
printf '%s\n' "$password" >"$work/password"
chmod 600 "$work/password"
for target in staging:$port edge:$edge_port; do
    printf '[targets.%s]\nserver = "127.0.0.1"\nport = %s\nuser = "%s"\npassword-file = "%s"\nskin = "quorl-blue"\nfolder = "%s"\n\n' \
        "${target%%:*}" "${target##*:}" "$user" "$work/password" "$root/samples/skins/quorl-blue"
done >"$work/config/pelter/targets.toml"

(cd "$work" && XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" QVS_USER="$user" QVS_PASSWORD="$password" \
    exec "$build/src/apps/pelter-gui/pelter-gui") 2>"$work/gui.log" &
pids+=($!)
window=
for _ in $(seq 200); do
    window=$(xdotool search --name '^quorl Pelter$' 2>/dev/null | head -n1 || true)
    [[ -n "$window" ]] && break
    sleep 0.05
done
[[ -n "$window" ]] || { echo "no window appeared" >&2; cat "$work/gui.log" >&2; exit 1; }
sleep 0.5

# Where a widget is (its centre) in the state given by the probe's
# arguments (after "--"), from the same layout drawn headlessly.
at() {
    local label=$1
    shift
    "$build/tests/gui/layout_probe" "$@" | awk -F '\t' -v label="$label" '$1 == label { print $2, $3; exit }'
}
# Clicks a widget: click LABEL PAUSE [PROBE_ARGUMENT...]
click() {
    local label=$1 pause=$2 position
    shift 2
    position=$(at "$label" "$@")
    [[ -n "$position" ]] || { echo "no widget '$label'" >&2; exit 1; }
    # shellcheck disable=SC2086
    xdotool mousemove --window "$window" $position click 1
    sleep "$pause"
}

# What the server will list, for the probe to lay out the same lists.
pelter() {
    QVS_USER="$user" QVS_PASSWORD="$password" "$build/src/apps/pelter/pelter" --quiet --port "$port" "$@"
}
mapfile -t skins < <(pelter skins)
pelter files quorl-blue >"$work/files"

xdotool windowfocus --sync "$window"
click "Port:" 0.3
xdotool key ctrl+a
xdotool type --delay 20 "$port"
click "Skin name:" 0.3
click "Default skins (server & per-domain)" 0.5
click "Load defaults" 1 --open-defaults
click "List skins" 1 --open-defaults
click quorl-blue 1 --open-defaults "${skins[@]}"
click index.html 1 --open-defaults "${skins[@]}" --files "$work/files"
xdotool mousemove --window "$window" 5 5  # no hover text in the picture
sleep 0.5
mkdir -p "$output_dir"
import -window "$window" "$output_dir/screenshot.png"
echo "wrote $output_dir/screenshot.png"

xdotool windowsize --sync "$window" 500 520
sleep 1
import -window "$window" "$output_dir/screenshot-minimum.png"
echo "wrote $output_dir/screenshot-minimum.png"

# A picture of the sample skin in the file view, at both sizes: the view is
# below the file list, so the sections are scrolled to their end, and at the
# minimum size back up by three turns of the wheel to the picture.
xdotool windowsize --sync "$window" 600 820
sleep 1
click images/logo.png 1 --open-defaults "${skins[@]}" --files "$work/files"
wheel() {
    xdotool mousemove --window "$window" 250 150 click --repeat "$2" --delay 20 "$1"
    xdotool mousemove --window "$window" 5 5
    sleep 0.5
}
wheel 5 30
import -window "$window" "$output_dir/screenshot-image.png"
echo "wrote $output_dir/screenshot-image.png"
xdotool windowsize --sync "$window" 500 520
sleep 1
wheel 5 30
wheel 4 3
import -window "$window" "$output_dir/screenshot-image-minimum.png"
echo "wrote $output_dir/screenshot-image-minimum.png"
# Back to the top of the sections for what follows.
xdotool windowsize --sync "$window" 600 820
sleep 1
wheel 4 30

# Two targets at once: the several-targets section (above the others, so
# that what they hold moves none of its widgets) opened, both ticked and
# deployed.
xdotool windowsize --sync "$window" 600 820
sleep 1
targets=(--targets "$work/config/pelter/targets.toml")
click "Deploy to several targets" 0.5 "${targets[@]}"
click staging 0.3 "${targets[@]}" --open-targets
click edge 0.3 "${targets[@]}" --open-targets
click "Deploy to ticked" 3 "${targets[@]}" --open-targets
xdotool mousemove --window "$window" 5 5
sleep 0.5
import -window "$window" "$output_dir/screenshot-targets.png"
echo "wrote $output_dir/screenshot-targets.png"

xdotool windowsize --sync "$window" 500 520
sleep 1
# The rows are below the form: the sections area is scrolled to them.
xdotool mousemove --window "$window" 250 200 click --repeat 6 5
xdotool mousemove --window "$window" 5 5
sleep 0.5
import -window "$window" "$output_dir/screenshot-targets-minimum.png"
echo "wrote $output_dir/screenshot-targets-minimum.png"
# Back to the top, the several-targets section closed again.
xdotool windowsize --sync "$window" 600 820
sleep 1
wheel 4 30
click "Deploy to several targets" 0.5 "${targets[@]}" --open-targets

# A working copy of the sample skin with one file edited and one added, so
# that the plan has each kind to show.
cp -r "$root/samples/skins/quorl-blue" "$work/edited-skin"
printf '\nfooter { color: #555; }\n' >>"$work/edited-skin/css/site.css"
printf '<!DOCTYPE html>\n<title>About</title>\n' >"$work/edited-skin/about.html"
printf 'TOKEN=draft\n' >"$work/edited-skin/.env"
# The plan of that folder against the sample skin (docs/screenshot-plan.png),
# at the default size and at the minimum size, scrolled down to the table
# (docs/screenshot-plan-minimum.png).
xdotool windowsize --sync "$window" 600 820
sleep 1
click "Source folder:" 0.3 --open-defaults "${skins[@]}" --files "$work/files"
xdotool key ctrl+a
xdotool type --delay 20 "$work/edited-skin"
click Preview 2 --open-defaults "${skins[@]}" --files "$work/files"
xdotool mousemove --window "$window" 5 5
sleep 0.5
import -window "$window" "$output_dir/screenshot-plan.png"
echo "wrote $output_dir/screenshot-plan.png"

xdotool windowsize --sync "$window" 500 520
sleep 1
xdotool mousemove --window "$window" 250 150 click --repeat 4 5
xdotool mousemove --window "$window" 5 5
sleep 0.5
import -window "$window" "$output_dir/screenshot-plan-minimum.png"
echo "wrote $output_dir/screenshot-plan-minimum.png"
