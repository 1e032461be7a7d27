#!/usr/bin/env bash
# Each man page renders without a warning from groff or man (as lintian checks them).
# usage: man_render_test.sh PAGE...
set -uo pipefail
status=0
for page in "$@"; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    if [[ -n "$warnings" ]]; then
        echo "FAIL: $page:"
        echo "$warnings"
        status=1
    fi
done
exit $status
