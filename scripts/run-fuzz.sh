#!/usr/bin/env bash
# Runs every libFuzzer target of a PELTER_FUZZ build for SECONDS each, up to
# JOBS (default: the number of cores) at a time, starting from the committed
# seeds in fuzz/corpus/<target>/ with the dictionaries of fuzz/dict/.
#
#   scripts/run-fuzz.sh BUILD_DIR [SECONDS]
#
# Inputs that the runs find go to BUILD_DIR/fuzz-work/<target>/ (the seeds
# are never changed), logs to BUILD_DIR/fuzz-work/<target>.log, and a crash,
# leak, sanitizer report, time-out or broken property to
# BUILD_DIR/fuzz-crashes/<target>/. The closing table gives each target's
# executions, executions per second, coverage features and corpus size. Exits
# non-zero when any target failed, after printing its report and input.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: run-fuzz.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-30}
jobs=${JOBS:-$(nproc)}
work="$build/fuzz-work"
crashes="$build/fuzz-crashes"

targets=()
for seeds in "$here"/fuzz/corpus/*/; do
    target=$(basename "$seeds")
    [[ -x "$build/fuzz/$target" ]] || { echo "missing fuzz target: $build/fuzz/$target" >&2; exit 1; }
    targets+=("$target")
done
mkdir -p "$work" "$crashes"

# The libFuzzer dictionary of a target's input language, if it has one.
dictionary_of() {
    case $1 in
        fuzz_parse_request | fuzz_request_round_trip) echo "-dict=$here/fuzz/dict/xml.dict" ;;
        fuzz_parse_command | fuzz_names) ;;
        fuzz_terminal_text) echo "-dict=$here/fuzz/dict/terminal.dict" ;;
        fuzz_ignore_match) echo "-dict=$here/fuzz/dict/ignore.dict" ;;
        *) echo "-dict=$here/fuzz/dict/replies.dict" ;;
    esac
}

run_target() {
    local target=$1
    local dictionary
    dictionary=$(dictionary_of "$target")
    mkdir -p "$work/$target" "$crashes/$target"
    # A second-long input is a hang here: every target handles one message
    # or one short stream per run.
    ASAN_OPTIONS=detect_leaks=1:${ASAN_OPTIONS:-} \
    UBSAN_OPTIONS=print_stacktrace=1:${UBSAN_OPTIONS:-} \
        "$build/fuzz/$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$crashes/$target/" ${dictionary:+"$dictionary"} \
        "$work/$target" "$here/fuzz/corpus/$target" >"$work/$target.log" 2>&1
}

# Starts the targets, at most $jobs at a time, and records each exit status.
declare -A pid_of
declare -A status_of
running=0
for target in "${targets[@]}"; do
    if (( running >= jobs )); then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$target" &
    pid_of[$target]=$!
    running=$((running + 1))
done
for target in "${targets[@]}"; do
    status_of[$target]=0
    wait "${pid_of[$target]}" || status_of[$target]=$?
done

stat_of() {  # stat_of LOG NAME: a value of the final statistics
    sed -n "s/^stat::$2: *//p" "$1" | tail -1
}

failed=0
printf '%-26s %12s %9s %8s %8s  %s\n' target executions exec/s features corpus outcome
for target in "${targets[@]}"; do
    log="$work/$target.log"
    last=$(grep -E '^#[0-9]+\s+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
    features=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
    corpus=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$last")
    outcome=ok
    [[ ${status_of[$target]} -eq 0 ]] || { outcome="FAILED (exit ${status_of[$target]})"; failed=1; }
    printf '%-26s %12s %9s %8s %8s  %s\n' "$target" "$(stat_of "$log" number_of_executed_units)" \
        "$(stat_of "$log" average_exec_per_sec)" "${features:--}" "${corpus:--}" "$outcome"
done

failures=0
for target in "${targets[@]}"; do
    [[ ${status_of[$target]} -eq 0 ]] && continue
    failures=$((failures + 1))
    echo
    echo "=== $target failed; the end of its log ($work/$target.log):"
    tail -n 60 "$work/$target.log"
    for input in "$crashes/$target"/*; do
        [[ -f "$input" ]] || continue
        echo "--- input $input (base64):"
        base64 "$input" | head -c 4096
        echo
    done
done
echo "fuzz: $(( ${#targets[@]} - failures )) passed, $failures failed"
exit "$failed"
