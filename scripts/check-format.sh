#!/usr/bin/env bash
# Checks that every C++ file under version control is laid out as
# .clang-format says; prints the differences and exits non-zero when any
# file is not.
#
#   scripts/check-format.sh          check (CI, make lint)
#   scripts/check-format.sh --fix    rewrite the files that differ
#
# The layout depends on the tool's version: CLANG_FORMAT (default
# clang-format-16, Debian package clang-format-16) names the one to use.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format-16}
command -v "$clang_format" >/dev/null || { echo "check-format: $clang_format not found" >&2; exit 2; }

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
[[ ${#files[@]} -gt 0 ]] || exit 0

if [[ "${1:-}" == --fix ]]; then
    printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 "$clang_format" -i --style=file
    exit 0
fi

# Each file is compared with its formatted text; the differences of all of
# them are printed in file order.
diffs=$(mktemp -d)
trap 'rm -rf "$diffs"' EXIT
export clang_format diffs
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 bash -c '
    for file; do
        out="$diffs/$(printf %s "$file" | tr / _).diff"
        "$clang_format" --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - > "$out" || true
        [[ -s "$out" ]] || rm -f "$out"
    done' _
mapfile -t found < <(find "$diffs" -name '*.diff' | sort)
if [[ ${#found[@]} -gt 0 ]]; then
    cat "${found[@]}"
    echo "check-format: ${#found[@]} of ${#files[@]} files differ from .clang-format (scripts/check-format.sh --fix rewrites them)" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format says"
