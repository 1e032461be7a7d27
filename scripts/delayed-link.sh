#!/bin/sh
# usage: scripts/delayed-link.sh up|down|status
# A delayed network link for the network benchmarks: two network namespaces,
# pelter-near and pelter-far, joined by three paths, each through a
# vde_switch and a wirefilter of its own that hold every packet for
# PELTER_LINK_DELAY_MS milliseconds in each direction (default 10, so a
# 20 ms round trip). Path K joins 10.77.K.1 (near) and 10.77.K.2 (far), so
# the far namespace stands for three hosts, each reached over its own path
# as servers in different places would be: one pair of daemons copies every
# frame in user space, and three servers behind one pair would share what
# that pair's CPU can copy. Real packets over real TCP in the kernel's
# path, with its windows and acknowledgements; the addresses exist only
# inside the two namespaces this script creates. Needs root and Debian's
# vde2.
#
# `up` is idempotent (a link already up is left as it is, whatever its delay:
# take it down first to change that) and removes what it
# made when a step fails; `down` removes whatever is left, also of a link
# half made. The link also takes itself down after PELTER_LINK_TTL seconds
# (default 7200), so that a forgotten one does not outlive its use.
set -eu

near=pelter-near
far=pelter-far
paths="0 1 2"
state=/run/pelter-delayed-link
delay=${PELTER_LINK_DELAY_MS:-10}
ttl=${PELTER_LINK_TTL:-7200}
script=$(readlink -f "$0")
case "$delay$ttl" in *[!0-9]*) echo "delayed-link: PELTER_LINK_DELAY_MS and PELTER_LINK_TTL take whole numbers" >&2; exit 64 ;; esac

# PID is still alive and still the program we started (a pid may have been
# reused since; a daemon's zombie has no command line).
is_ours() {  # PID PATTERN
    [ -r "/proc/$1/cmdline" ] || return 1
    tr '\0' ' ' <"/proc/$1/cmdline" | grep -q -- "$2"
}

# The process of ours named in a pid file.
live_pid() {  # PIDFILE PATTERN
    # A daemon removes its own pid file as it ends: it may go at any moment.
    pid=$(cat "$1" 2>/dev/null) && [ -n "$pid" ] || return 1
    is_ours "$pid" "$2" || return 1
    echo "$pid"
}

# Stops the process of a pid file (and with GROUP its process group: the
# watchdog's sleep), never this shell itself (the watchdog runs `down`).
stop_pid() {  # PIDFILE PATTERN [GROUP]
    if pid=$(live_pid "$1" "$2") && [ "$pid" != "$$" ]; then
        if [ -n "${3:-}" ]; then kill -- "-$pid" 2>/dev/null || true; fi
        kill "$pid" 2>/dev/null || true
        tries=0
        while is_ours "$pid" "$2" && [ "$tries" -lt 50 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        if is_ours "$pid" "$2"; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$1"
}

near_addr() { echo "10.77.$1.1"; }  # PATH
far_addr() { echo "10.77.$1.2"; }   # PATH

path_is_up() {  # PATH
    live_pid "$state/switch-$1.pid" "$state/switch-$1" >/dev/null &&
        live_pid "$state/wirefilter-$1.pid" "$state/switch-$1" >/dev/null &&
        ip netns exec "$near" ping -c 1 -W 2 "$(far_addr "$1")" >/dev/null 2>&1
}

is_up() {
    for path in $paths; do path_is_up "$path" || return 1; done
}

# The switch and the wirefilter pass frames over Unix datagram sockets, and
# a datagram in such a socket's queue counts against its sender's buffer:
# at the default of 208 KiB about 90 frames, so a burst of one TCP window
# overflows it and the switch drops frames (a tenth of them on a bulk
# transfer, where the queue of 1000 below should have held them). The size
# a new socket gets is one setting of the whole machine, not of a
# namespace; it is raised only while the two daemons make their sockets,
# to hold 1000 frames, and put back at once (by `down` too, should `up`
# stop half way).
SOCKET_BUFFER=4194304
raise_socket_buffers() {
    [ -e "$state/socket-buffers" ] ||
        sysctl -n net.core.wmem_default net.core.rmem_default >"$state/socket-buffers"
    sysctl -q -w net.core.wmem_default=$SOCKET_BUFFER net.core.rmem_default=$SOCKET_BUFFER
}
restore_socket_buffers() {
    [ -s "$state/socket-buffers" ] || return 0
    { read -r wmem && read -r rmem; } <"$state/socket-buffers" &&
        sysctl -q -w net.core.wmem_default="$wmem" net.core.rmem_default="$rmem"
    rm -f "$state/socket-buffers"
}

down() {
    [ -d "$state" ] && restore_socket_buffers
    [ -d "$state" ] && stop_pid "$state/watchdog.pid" "delayed-link" group
    for path in $paths; do
        [ -d "$state" ] && stop_pid "$state/wirefilter-$path.pid" "$state/switch-$path"
        [ -d "$state" ] && stop_pid "$state/switch-$path.pid" "$state/switch-$path"
    done
    ip netns del "$near" 2>/dev/null || true
    ip netns del "$far" 2>/dev/null || true
    rm -rf "$state"
}

# Waits, bounded, for a file (a pid file or the switch's socket) to appear.
wait_for() {
    tries=0
    until [ -e "$1" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 50 ] || { echo "delayed-link: $1 did not appear" >&2; return 1; }
        sleep 0.1
    done
}

# One path: the switch owns the near tap; the wirefilter plugs the far tap
# into the switch and delays both directions. Both run as daemons with pid
# files.
start_path() {  # PATH
    sock="$state/switch-$1"
    ip netns exec "$near" vde_switch --daemon --hub --tap "pelnear$1" --sock "$sock" \
        --pidfile "$sock.pid" 9>&- </dev/null >"$sock.log" 2>&1
    wait_for "$sock.pid"
    wait_for "$sock/ctl"
    ip netns exec "$far" wirefilter --daemon --pidfile "$state/wirefilter-$1.pid" \
        -v "$sock:tap://pelfar$1" -d "$delay" 9>&- </dev/null >"$state/wirefilter-$1.log" 2>&1
    wait_for "$state/wirefilter-$1.pid"
    tries=0
    until ip -n "$far" link show "pelfar$1" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le 50 ] || { echo "delayed-link: the far tap of path $1 did not appear" >&2; exit 1; }
        sleep 0.1
    done
    ip -n "$near" addr add "$(near_addr "$1")/24" dev "pelnear$1"
    ip -n "$far" addr add "$(far_addr "$1")/24" dev "pelfar$1"
    ip -n "$near" link set "pelnear$1" up
    ip -n "$far" link set "pelfar$1" up
    # Static neighbours: no ARP exchange delays the first packets of a run.
    near_mac=$(ip -n "$near" -o link show "pelnear$1" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    far_mac=$(ip -n "$far" -o link show "pelfar$1" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    ip -n "$near" neigh replace "$(far_addr "$1")" lladdr "$far_mac" dev "pelnear$1" nud permanent
    ip -n "$far" neigh replace "$(near_addr "$1")" lladdr "$near_mac" dev "pelfar$1" nud permanent
}

up() {
    if is_up; then
        for path in $paths; do
            echo "delayed link already up: $near $(near_addr "$path") <-> $far $(far_addr "$path")"
        done
        return 0
    fi
    if ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null; then
        echo "delayed-link: vde_switch and wirefilter are missing (Debian package vde2)" >&2
        exit 1
    fi
    down  # the rests of a link half made
    trap 'down; exit 1' EXIT INT TERM
    mkdir -p "$state"
    ip netns add "$near"
    ip netns add "$far"
    ip -n "$near" link set lo up
    ip -n "$far" link set lo up
    # The switch and the wirefilter pass frames over a Unix datagram socket,
    # whose queue holds 10 datagrams by default: a burst of a few dozen
    # segments would be dropped there and resent by TCP. A queue of 1000, the
    # taps' own queue length, and buffers to match (above) make the link drop
    # no more than an interface would. The settings bind sockets made after
    # them.
    ip netns exec "$near" sysctl -q -w net.unix.max_dgram_qlen=1000
    ip netns exec "$far" sysctl -q -w net.unix.max_dgram_qlen=1000
    raise_socket_buffers
    for path in $paths; do start_path "$path"; done
    for path in $paths; do
        ip netns exec "$near" ping -c 3 -i 0.2 -W 2 "$(far_addr "$path")" >"$state/ping-$path.log" 2>&1 ||
            { echo "delayed-link: no answer across path $path" >&2; cat "$state/ping-$path.log" >&2; exit 1; }
    done
    # Frames crossed both ways: both daemons have made their sockets.
    restore_socket_buffers
    # The link must really hold the packets: the fastest round trip is about
    # the delay both ways. The wirefilter's timer may let a packet go a
    # fraction of a millisecond early, so a tenth less still counts; an
    # undelayed link answers in a fraction of a millisecond.
    for path in $paths; do
        fastest=$(sed -n 's/^rtt min\/avg\/max\/mdev = \([0-9]*\).*/\1/p' "$state/ping-$path.log")
        if [ -z "$fastest" ] || [ "$((fastest * 10))" -lt $((2 * delay * 9)) ]; then
            echo "delayed-link: round trip ${fastest:-unknown} ms on path $path, well below twice the delay of $delay ms" >&2
            exit 1
        fi
    done
    setsid -f sh -c "echo \$\$ >'$state/watchdog.pid'; sleep $ttl; exec '$script' down" \
        9>&- </dev/null >/dev/null 2>&1
    wait_for "$state/watchdog.pid"
    trap - EXIT INT TERM
    for path in $paths; do
        echo "delayed link up: $near $(near_addr "$path") <-> $far $(far_addr "$path"), ${delay} ms each way;" \
            "$(sed -n 's/^rtt min\/avg\/max\/mdev = \([^ ]*\) ms.*/ping min\/avg\/max\/mdev \1 ms/p' "$state/ping-$path.log")"
    done
}

# One up or down at a time (the watchdog's down may meet a new up); the
# daemons are started without the lock's descriptor, so they do not hold it.
exec 9>/run/pelter-delayed-link.lock
flock -w 60 9 || { echo "delayed-link: another up or down holds the lock" >&2; exit 1; }

case "${1:-}" in
up) up ;;
down) down; echo "delayed link down" ;;
status) if is_up; then echo "up"; else echo "down"; exit 1; fi ;;
*) echo "usage: scripts/delayed-link.sh up|down|status" >&2; exit 64 ;;
esac
