#!/usr/bin/env bash
# A package build: configured without the tests and the benchmarks it needs
# neither GoogleTest nor the benchmark library, builds none of the tests, and
# every compiled file gets the project's warnings (as errors when asked);
# no build file or program source names an absolute header or font path.
# usage: package_configure_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

if ! cmake -S "$source_dir" -B "$scratch" -DBUILD_TESTING=OFF -DPELTER_WARNINGS_AS_ERRORS=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
        > "$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    fail "the project does not configure without GoogleTest and the benchmark library"
    exit 1
fi

python3 - "$scratch/compile_commands.json" "$source_dir" <<'PY' || status=1
import json, os, sys
entries = json.load(open(sys.argv[1]))
source = os.path.realpath(sys.argv[2])
problems = []
for entry in entries:
    name = os.path.relpath(os.path.realpath(entry["file"]), source)
    words = entry["command"].split()
    if name.startswith(("tests/", "bench/")):
        problems.append(f"{name} is compiled in a build without tests")
    for flag in ("-Wall", "-Wextra", "-Werror"):
        if flag not in words:
            problems.append(f"{name} is compiled without {flag}")
for problem in problems:
    print("FAIL:", problem)
print(f"{len(entries)} compiled files checked")
sys.exit(1 if problems else 0)
PY

cd "$source_dir" || exit 1
hard_coded=$(grep -rn -E '/usr/(local/)?(include|share/fonts)' --include=CMakeLists.txt --include='*.cmake' \
                 --include='*.cpp' --include='*.hpp' --include='*.in' CMakeLists.txt cmake src devserver shared)
[[ -z "$hard_coded" ]] || fail "absolute header or font paths:"$'\n'"$hard_coded"
exit $status
