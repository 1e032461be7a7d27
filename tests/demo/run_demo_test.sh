#!/usr/bin/env bash
# `make run` builds only what the demo runs, and when the port it tries
# first is taken the script's "type this port" note is the last thing it
# prints before the window starts. Without a display the window then ends with its one error
# line, which ends the demo.
#
# Usage: run_demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pelter-demo-test.XXXXXX")
holder=
cleanup() {
    if [[ -n "$holder" ]]; then
        kill "$holder" 2>/dev/null
        wait "$holder" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. The make rule: no build of the whole tree (tests, benchmarks) first.
make -n -C "$root" run >"$work/plan" 2>&1 || fail "make -n run: $(cat "$work/plan")"
if grep -E 'cmake --build' "$work/plan" | grep -vq -- '--target'; then
    fail "make run builds the whole tree: $(cat "$work/plan")"
fi

# 2. The script, with the port it tries first taken. The test takes a free
# port of its own (never 11024, which a running demo may hold) and keeps it
# while the script runs.
python3 -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(120)
' >"$work/holder" &
holder=$!
for _ in $(seq 1300); do [[ -s "$work/holder" ]] && break; sleep 0.05; done
[[ -s "$work/holder" ]] || fail "could not hold a port"
held_port=$(head -n 1 "$work/holder")

status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET SDL_VIDEODRIVER=x11 PELTER_DEMO_PORT="$held_port" \
    "$root/scripts/run-demo.sh" "$build" >"$work/out" 2>&1 || status=$?
[[ $status -ne 0 ]] || fail "the demo ended with 0 without a display"
if grep -Eq 'Built target .*(_test|_bench|bench)$' "$work/out"; then
    fail "the demo built tests or benchmarks: $(grep 'Built target' "$work/out")"
fi
# The lines after the build: the note must come right before the window's error.
mapfile -t lines <"$work/out"
last=$((${#lines[@]} - 1))
[[ "${lines[$last]}" == Error:* ]] || fail "the window's error is not last: ${lines[$last]}"
note_pattern="^Port $held_port is taken: type [0-9]+ into the window's Port: field\\.\$"
[[ "${lines[$((last - 1))]}" =~ $note_pattern ]] ||
    fail "the port note is not the last line before the window: $(tail -n 5 "$work/out")"
echo "ok"
