#!/usr/bin/env bash
# The newcomer's demo: installs what is missing, builds, starts the
# development server on loopback with a demo account, the sample skin and two
# domains, and opens the window logged in as that account. Closing the
# window stops the server and removes its data.
#
# Usage: scripts/run-demo.sh [BUILD_DIR]   (default: build)
# PELTER_DEMO_PORT: the port to try first (default 11024, the window's own
# default); when it is taken, the server takes any free one and says which.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target pelter-gui qvs-devserver

user=admin@demo.example
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
data=$(mktemp -d "${TMPDIR:-/tmp}/pelter-demo.XXXXXX")
server_pid=
cleanup() {
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$data"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the server on $1; sets server_pid and port, or fails when the
# address is taken.
start_server() {
    QVS_DEVSERVER_PASSWORD="$password" "$build/src/apps/qvs-devserver/qvs-devserver" \
        --listen "$1" --data "$data/qvs" --account "$user" \
        --domain demo.example --domain shop.demo.example \
        --import-skin "quorl-blue=$root/samples/skins/quorl-blue" \
        >"$data/server.out" 2>"$data/server.log" &
    server_pid=$!
    for _ in $(seq 100); do
        if read -r line <"$data/server.out" 2>/dev/null && [[ "$line" == "listening on "* ]]; then
            port=${line##*:}
            return 0
        fi
        kill -0 "$server_pid" 2>/dev/null || { server_pid=; return 1; }
        sleep 0.05
    done
    return 1
}

# The window's port field starts at 11024: use it when it is free.
wanted_port=${PELTER_DEMO_PORT:-11024}
port_note=
if ! start_server "127.0.0.1:$wanted_port"; then
    start_server 127.0.0.1:0 || { cat "$data/server.log" >&2; exit 1; }
    port_note="Port $wanted_port is taken: type $port into the window's Port: field."
elif [[ "$port" != 11024 ]]; then
    port_note="Type $port into the window's Port: field."
fi

cat <<INFO
Development server on 127.0.0.1:$port (log: $data/server.log)
  account  $user (already filled in)
  skin     quorl-blue; domains demo.example, shop.demo.example
Try: "List skins", click quorl-blue, click a file; open "Default skins" and
"Load defaults"; or type a skin name, Source folder $root/samples/skins/quorl-blue
and "Deploy changes". Close the window to stop the server.
INFO
# Last, where it is seen when the window opens.
[[ -z "$port_note" ]] || echo "$port_note" >&2

QVS_USER="$user" QVS_PASSWORD="$password" "$build/src/apps/pelter-gui/pelter-gui"
