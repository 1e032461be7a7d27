#!/usr/bin/env bash
# The bash completion of pelter, run in bash against the real pelter and a real
# development server: commands, options, folders, skin names from the server
# only where a command takes a skin, target names from `pelter targets
# --names`, and silence (no completions, nothing printed, no prompt) whenever
# pelter or the server cannot answer.
# usage: completion_test.sh COMPLETION_FILE PELTER QVS_DEVSERVER SOURCE_DIR
set -uo pipefail
completion=$1 pelter=$2 devserver=$3 source_dir=$4
scratch=$(mktemp -d)
server_pid=""
cleanup() {
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

user=admin@example.com
password=completion-Secret-1
printf '%s\n' "$password" > "$scratch/password"
"$devserver" --listen 127.0.0.1:0 --data "$scratch/data" --account "$user" --password-file "$scratch/password" \
    --import-skin "quorl-blue=$source_dir/samples/skins/quorl-blue" \
    --import-skin "quorl green=$source_dir/samples/skins/quorl-blue" \
    > "$scratch/server.out" 2> "$scratch/server.err" &
server_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/server.out")
    [[ -n "$port" ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -z "$port" ]]; then
    echo "FAIL: the development server did not start"; cat "$scratch/server.err"; exit 1
fi

# A stand-in for pelter once it has the targets command: records its
# arguments and names two targets.
cat > "$scratch/pelter-with-targets" <<STUB
#!/usr/bin/env bash
if [[ " \$* " == *" targets --names "* ]]; then
    printf '%s\n' "\$*" >> "$scratch/targets-asked"
    printf 'alpha\nbeta\nstaging two\n'
    exit 0
fi
exec "$pelter" "\$@"
STUB
chmod +x "$scratch/pelter-with-targets"

mkdir -p "$scratch/work/site/css" "$scratch/work/sidebar"
touch "$scratch/work/site.txt" "$scratch/work/pw"
cd "$scratch/work" || exit 1

# Completes LINE (words split on spaces, "_" standing for a space inside a
# word, a trailing space starting a new empty word) with ENV set; prints the
# completions one a line, sorted.
complete_line() {
    local line=$1
    shift
    env "$@" bash --norc --noprofile -c '
        source "$1"
        read -r -a COMP_WORDS <<<"$2"
        [[ "$2" == *" " ]] && COMP_WORDS+=("")
        COMP_WORDS=("${COMP_WORDS[@]//_/ }")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _pelter
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$line"
}

status=0
check() {
    local line=$1 expected=$2
    shift 2
    local seen
    seen=$(complete_line "$line" "$@" 2> "$scratch/stderr" | paste -sd '|')
    if [[ "$seen" != "$expected" ]]; then
        echo "FAIL: '$line' completed to '$seen', expected '$expected'"
        status=1
    fi
    if [[ -s "$scratch/stderr" ]]; then
        echo "FAIL: '$line' printed: $(cat "$scratch/stderr")"
        status=1
    fi
}

at="$pelter --port $port"
with_password=(QVS_USER=$user QVS_PASSWORD=$password)
without_password=(-u QVS_PASSWORD QVS_USER=$user)

check "$pelter de" "defaults|deploy"
check "$pelter s" "set-default|skins"
check "$pelter --in" "--in-flight"
check "$pelter deploy --re" "--retries"
check "$pelter verify --st" "--strict"
check "$pelter --password-file p" "pw"
# Skin names from the server where a command takes a skin, spaces kept.
check "$at files " "quorl green|quorl-blue" "${with_password[@]}"
check "$at deploy quorl-b" "quorl-blue" "${with_password[@]}"
check "$at set-default q" "quorl green|quorl-blue" "${with_password[@]}"
check "$at --password-file $scratch/password files q" "quorl green|quorl-blue" "${without_password[@]}"
# --option=value, as one word and as bash breaks it at "=".
check "$pelter --port=$port files q" "quorl green|quorl-blue" "${with_password[@]}"
check "$pelter --port = $port files q" "quorl green|quorl-blue" "${with_password[@]}"
check "$pelter --password-file = p" "pw"
# Not where the command takes no skin, or a new one.
check "$at cat quorl-blue " "" "${with_password[@]}"
check "$at create q" "" "${with_password[@]}"
check "$at skins " "" "${with_password[@]}"
# A folder operand completes folders.
check "$at deploy quorl-blue si" "sidebar|site" "${with_password[@]}"
# No password at hand: no prompt, no names.
check "$at files q" "" "${without_password[@]}"
# No server: nothing, quietly.
check "$pelter --port 1 files q" "" "${with_password[@]}"
# Target names from pelter targets --names, the --config of the line passed on.
check "$pelter --target " ""
check "$pelter --config targets.toml --target " ""
check "$scratch/pelter-with-targets --config my.toml --target " "alpha|beta|staging two"
check "$scratch/pelter-with-targets --target st" "staging two"
asked=$(paste -sd '|' "$scratch/targets-asked" 2>/dev/null)
if [[ "$asked" != "--config my.toml targets --names|targets --names" ]]; then
    echo "FAIL: pelter was asked for the targets with '$asked'"
    status=1
fi
exit $status
