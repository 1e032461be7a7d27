#!/bin/sh
# usage: scripts/run-benchmarks.sh BUILD_DIR
# Builds and runs the transfer benchmark, one process per operation.
set -eu
build=${1:?usage: scripts/run-benchmarks.sh BUILD_DIR}
cmake --build "$build" --target pelter-transfer-bench
bench="$build/bench/pelter-transfer-bench"
echo "# store and read back 100 MiB"
"$bench" store 100
"$bench" read 100
echo "# receive one message: time grows linearly with its size"
for size in 1 10 100; do
    "$bench" receive "$size"
done
