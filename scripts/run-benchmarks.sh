#!/bin/sh
# usage: scripts/run-benchmarks.sh BUILD_DIR
# Builds and runs the five benchmarks; each prints one line per figure with
# its value, the baseline measured in the same run, their ratio, the target
# and PASS or MISS. Figures and method: bench/README.md.
set -eu
build=${1:?usage: scripts/run-benchmarks.sh BUILD_DIR}
cmake --build "$build" --target pelter-transfer-bench pelter-deploy-bench frame_cost_bench pelter-idle-bench
bench="$build/bench"
echo "# machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
"$bench/pelter-transfer-bench" store 100
"$bench/pelter-transfer-bench" read 100
"$bench/pelter-deploy-bench" 5000 2048
"$bench/pelter-transfer-bench" peak 100
"$bench/frame_cost_bench"
"$bench/pelter-idle-bench" 10
