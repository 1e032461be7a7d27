# bash completion for pelter: commands, options, folders and files, target
# names from the targets file, and skin names where a command takes a skin.
#
# The commands, their operands and the options are read from pelter's own
# --help, so that they never drift from the program. Nothing here may hang or
# print: everything that asks pelter or the server fails silently to no
# completions, and the server is asked only when a password is at hand
# without a prompt.

# The help of PROGRAM, or with a command word that of the command.
_pelter_help() {
    "$1" "${@:2}" --help 2>/dev/null
}

_pelter_commands() {
    _pelter_help "$1" | sed -n '/^Commands:$/,/^$/{s/^  \([a-z][a-z-]*\).*/\1/p}'
}

# The options that a help text lists at the start of a line; with "values",
# only those that take a value (written with an upper-case placeholder).
_pelter_options() {
    local help=$1 which=$2
    if [[ $which == values ]]; then
        sed -n 's/^  \(--[a-z][a-z-]*\) [A-Z].*/\1/p' <<<"$help"
    else
        sed -n 's/^  \(--[a-z][a-z-]*\).*/\1/p' <<<"$help"
    fi
}

# Whether OPTION takes a value: as the help says, and --config and --target,
# whose values this completion knows in any case.
_pelter_takes_value() {
    local help=$1 option=$2
    [[ $option == --config || $option == --target ]] && return 0
    _pelter_options "$help" values | grep -qx -- "$option"
}

# The placeholder of operand N (from 0) in the usage line of a command's help.
_pelter_operand() {
    local help=$1 n=$2 command=$3 usage
    usage=$(sed -n '1s/^usage: pelter \[OPTIONS\] //p' <<<"$help")
    local -a placeholders
    read -r -a placeholders <<<"$usage"
    [[ ${placeholders[0]} == "$command" ]] || return
    printf '%s\n' "${placeholders[n + 1]}"
}

# The words of the line into "words" and the current one's index into
# "cword", with each --option=value as two words: bash breaks the line at "="
# too, which would make "=" a word of its own.
_pelter_split_words() {
    words=()
    cword=0
    local i token
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        token=${COMP_WORDS[i]}
        if [[ $token == = && ${#words[@]} -gt 0 && ${words[-1]} == --* ]]; then
            if ((i == COMP_CWORD)); then
                words+=("")
                cword=$((${#words[@]} - 1))
            fi
            continue
        fi
        if [[ $token == --*=* ]]; then
            words+=("${token%%=*}")
            token=${token#*=}
        fi
        words+=("$token")
        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
}

# The words of the line that choose the server, the account and the targets
# file, for a query of pelter's own.
_pelter_connection_words() {
    local i word
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        case $word in
            --server | --port | --user | --password-file | --config | --target | --ca-file)
                printf '%s\n' "$word" "${words[i + 1]}"
                ((i++))
                ;;
            --tls) printf '%s\n' "$word" ;;
        esac
    done
}

_pelter_skins() {
    local program=$1
    local -a connection
    mapfile -t connection < <(_pelter_connection_words)
    # Without a password at hand pelter would ask on the terminal.
    if [[ -z ${QVS_PASSWORD-} ]] && ! printf '%s\n' "${connection[@]}" | grep -q '^--password-file'; then
        return
    fi
    timeout 5 "$program" "${connection[@]}" --quiet skins </dev/null 2>/dev/null
}

_pelter_targets() {
    local program=$1 i
    local -a config
    for ((i = 1; i < cword; i++)); do
        [[ ${words[i]} == --config ]] && config=(--config "${words[i + 1]}")
    done
    timeout 5 "$program" "${config[@]}" targets --names </dev/null 2>/dev/null
}

# The lines of standard input that begin with PREFIX, into COMPREPLY: a skin
# name may hold spaces, which compgen -W would split.
_pelter_matching() {
    local prefix=$1 line
    while IFS= read -r line; do
        [[ -n $line && $line == "$prefix"* ]] && COMPREPLY+=("$line")
    done
}

# Completes the value of OPTION, whose placeholder in the help is PLACEHOLDER.
_pelter_value() {
    local program=$1 option=$2 placeholder=$3 current=$4
    case $option in
        --config) mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
        --target) _pelter_matching "$current" < <(_pelter_targets "$program") ;;
        *)
            case $placeholder in
                FILE) mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
                DIR) mapfile -t COMPREPLY < <(compgen -d -- "$current") ;;
            esac
            ;;
    esac
}

_pelter() {
    local -a words
    local cword
    _pelter_split_words
    local program=${words[0]} current=${words[cword]} previous=${words[cword - 1]}
    COMPREPLY=()

    # The command and the operands before the current word.
    local -a commands
    mapfile -t commands < <(_pelter_commands "$program")
    local command="" operands=0 i word options_ended=""
    local program_help
    program_help=$(_pelter_help "$program")
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -z $options_ended && $word == -- ]]; then
            options_ended=1
        elif [[ -z $options_ended && $word == -* ]]; then
            local help=$program_help
            [[ -n $command ]] && help=$(_pelter_help "$program" "$command")$'\n'$program_help
            if _pelter_takes_value "$help" "$word"; then ((i++)); fi
        elif [[ -z $command ]]; then
            command=$word
        else
            ((operands++))
        fi
    done

    # A command's help (first: its usage line names the operands) lists its
    # own options; the program's lists the rest.
    local help=$program_help
    [[ -n $command ]] && help=$(_pelter_help "$program" "$command")$'\n'$program_help

    # The value of an option.
    if [[ $previous == --* ]] && _pelter_takes_value "$help" "$previous"; then
        local placeholder
        placeholder=$(sed -n "s/^  ${previous} \([A-Z][A-Z]*\).*/\1/p" <<<"$help" | head -n 1)
        _pelter_value "$program" "$previous" "$placeholder" "$current"
        return
    fi
    if [[ -z $options_ended && $current == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_pelter_options "$help" all)" -- "$current")
        return
    fi
    if [[ -z $command ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${commands[*]}" -- "$current")
        return
    fi
    case $(_pelter_operand "$help" "$operands" "$command") in
        # A new skin's name is not one the server has.
        SKIN) [[ $command == create ]] || _pelter_matching "$current" < <(_pelter_skins "$program") ;;
        DIR) mapfile -t COMPREPLY < <(compgen -d -- "$current") ;;
    esac
}

complete -o filenames -F _pelter pelter
