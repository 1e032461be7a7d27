#!/bin/sh
# usage: scripts/run-benchmarks.sh BUILD_DIR
# Builds and runs the benchmarks; each prints one line per figure with its
# value, the baseline measured in the same run, their ratio, the target and
# PASS or MISS. Figures and method: bench/README.md.
# The network figures need root (for the delayed link of
# scripts/delayed-link.sh, which this script brings up and, if it was down,
# takes down again); without root they are skipped with a note.
# NETWORK_BENCH_ARGS ("FILES ROUNDS [-- PELTER_OPTION...]", default
# "5000 5") sets the size of the small-file ones and the options of every
# pelter run in them.
set -eu
build=${1:?usage: scripts/run-benchmarks.sh BUILD_DIR}
scripts=$(dirname "$(readlink -f "$0")")
cmake --build "$build" --target pelter-transfer-bench pelter-deploy-bench frame_cost_bench pelter-idle-bench \
    pelter-network-bench pelter-multi-target-bench pelter-watch-bench
bench="$build/bench"
echo "# machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
"$bench/pelter-transfer-bench" store 100
"$bench/pelter-transfer-bench" read 100
"$bench/pelter-deploy-bench" 5000 2048
"$bench/pelter-multi-target-bench" 5000 2048
"$bench/pelter-transfer-bench" peak 100
"$bench/pelter-transfer-bench" stream-peak 200
"$bench/pelter-transfer-bench" server-peak 200
"$bench/pelter-transfer-bench" pull-peak 200
"$bench/frame_cost_bench"
"$bench/pelter-idle-bench" 10
"$bench/pelter-watch-bench" 100 10000 5 1 5000 20000
# Many small files on loopback against an rsync daemon on this machine, three rounds each.
for files in 1000 5000 20000 50000; do
    "$bench/pelter-network-bench" --loopback "$files" 3
done
# One 200 MiB file on loopback against rsync on loopback, three rounds.
"$bench/pelter-network-bench" --loopback --big 200 3
if [ "$(id -u)" -ne 0 ]; then
    echo "# network figures skipped: the delayed link needs root (see bench/README.md)"
    exit 0
fi
if ! "$scripts/delayed-link.sh" status >/dev/null 2>&1; then
    trap '"$scripts/delayed-link.sh" down >/dev/null' EXIT INT TERM
fi
"$scripts/delayed-link.sh" up
# shellcheck disable=SC2086 # FILES ROUNDS ..., split on purpose
"$bench/pelter-network-bench" ${NETWORK_BENCH_ARGS:-}
# Many small files over the link: 20,000 of them, five rounds, at rsync's pace.
"$bench/pelter-network-bench" --deploy-target 1.0 20000 5
# One 200 MiB file over the link: against rsync and a plain socket copy, and
# the peaks of the deploy, the server and the pull; five rounds (a round
# over the link spreads by a tenth, more than the margin of its target).
"$bench/pelter-network-bench" --big 200 5
# The small-file tree to three servers behind the link at once, against one.
"$bench/pelter-network-bench" --servers 3 5000 9
