#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the project's own
# sources in a build's compile_commands.json, several files at a time;
# prints the findings and exits non-zero when there is any.
#
#   scripts/run-clang-tidy.sh [BUILD_DIR] [PATH_PREFIX...]
#
# BUILD_DIR defaults to build; the prefixes (default: src/) choose the
# sources, as paths below the checkout. JOBS sets how many files at a time
# (default: nproc), CLANG_TIDY the program (default: clang-tidy-16, Debian
# package clang-tidy-16).
#
# Clang 16 knows the C++23 that GCC 12 compiles only as -std=c++2b, and
# still announces C++20 concepts as 201907L, under which libstdc++ 12 hides
# <expected>. It implements what that header needs (P0848, conditionally
# trivial special members), so the run announces 202002L itself. GCC's own
# warning options in the compile commands are left to GCC.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
prefixes=("$@")
[[ ${#prefixes[@]} -gt 0 ]] || prefixes=(src/)
clang_tidy=${CLANG_TIDY:-clang-tidy-16}
jobs=${JOBS:-$(nproc)}
command -v "$clang_tidy" >/dev/null || { echo "run-clang-tidy: $clang_tidy not found" >&2; exit 2; }
[[ -f "$build/compile_commands.json" ]] || { echo "run-clang-tidy: no $build/compile_commands.json (configure $build first)" >&2; exit 2; }

mapfile -t files < <(python3 - "$build/compile_commands.json" "$PWD" "${prefixes[@]}" <<'PY'
import json, os, sys
database, root, *prefixes = sys.argv[1:]
files = {os.path.normpath(os.path.join(entry["directory"], entry["file"])) for entry in json.load(open(database))}
for path in sorted(files):
    relative = os.path.relpath(path, root)
    if any(relative.startswith(prefix) for prefix in prefixes):
        print(relative)
PY
)
[[ ${#files[@]} -gt 0 ]] || { echo "run-clang-tidy: no sources under ${prefixes[*]} in $build" >&2; exit 2; }

# A copy of the compile commands: a configure of the build meanwhile (CI runs
# the suite beside this) may rewrite them.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir "$out/commands"
cp "$build/compile_commands.json" "$out/commands/"
export clang_tidy out
printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 1 bash -c '
    log="$out/$(printf %s "$1" | tr / _).log"
    "$clang_tidy" -p "$out/commands" --quiet \
        --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
        --extra-arg=-Wno-unknown-warning-option \
        "$1" > "$log" 2>&1 || echo "$1" > "$log.failed"' _

# A header included by several sources is reported once per finding.
findings=$(cat "$out"/*.log | grep -E '^[^ ].*: (warning|error): ' | sort -u || true)
if [[ -n "$findings" ]]; then
    cat "$out"/*.log | grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true
    echo "run-clang-tidy: $(printf '%s\n' "$findings" | wc -l) findings in ${#files[@]} sources" >&2
    exit 1
fi
if compgen -G "$out/*.failed" >/dev/null; then
    cat "$out"/*.log
    echo "run-clang-tidy: clang-tidy failed on $(cat "$out"/*.failed | wc -l) sources" >&2
    exit 1
fi
echo "run-clang-tidy: ${#files[@]} sources, no findings"
