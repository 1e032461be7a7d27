#!/usr/bin/env bash
# Both programs report the version written in the project's VERSION file.
# usage: version_test.sh SOURCE_DIR PELTER QVS_DEVSERVER
set -uo pipefail
version=$(head -n 1 "$1/VERSION")
status=0
check() {
    local expected=$1; shift
    local seen
    seen=$("$@" 2>&1)
    if [[ "$seen" != "$expected" ]]; then
        echo "FAIL: $* printed '$seen', expected '$expected'"
        status=1
    fi
}
check "pelter $version" "$2" --version
check "qvs-devserver $version" "$3" --version
exit $status
