# bash completion for kavril: options, the commands, and ports from `kavril --list` and the
# config's names (`kavril config check`); neither opens a port.

_kavril_ports() {
    local tool=$1 config=$2
    "$tool" --list 2>/dev/null | awk '{ print $1 }'
    "$tool" ${config:+--config "$config"} config check 2>/dev/null |
        awk '$1 == "port" { print $2 }'
}

_kavril() {
    local tool=$1 cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local i config="" command=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --config) config=${COMP_WORDS[i + 1]} ;;
        serve | config) [ -z "$command" ] && command=${COMP_WORDS[i]} ;;
        esac
    done
    # --port=NAME: bash splits the word at '='.
    if [ "$prev" = "=" ] && [ "$COMP_CWORD" -ge 2 ]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [ "$cur" = "=" ]; then
        cur=""
    fi

    COMPREPLY=()
    case $prev in
    -p | --port)
        mapfile -t COMPREPLY < <(compgen -W "$(_kavril_ports "$tool" "$config")" -- "$cur")
        return
        ;;
    --config | --svg | --state | --token-file | --tls-cert | --tls-key | --socket | --mqtt-ca | \
        --mqtt-password-file)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    -n | --bits | --listen | --host | --request-timeout | --idle-timeout | --mqtt | --mqtt-user | \
        --mqtt-prefix) return ;;
    esac

    case $command in
    serve)
        # serve's options, as its own help lists them.
        [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W \
            "$("$tool" serve --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u)" -- "$cur")
        ;;
    config)
        [[ $prev == config ]] && mapfile -t COMPREPLY < <(compgen -W "check" -- "$cur")
        [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W "--config --help" -- "$cur")
        ;;
    *)
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "-p --port -n --bits --config --list --bitbang
                --simulate --trace --svg -h --help -V --version" -- "$cur")
        elif [ "$COMP_CWORD" -eq 1 ]; then
            mapfile -t COMPREPLY < <(compgen -W "serve config" -- "$cur")
        fi
        ;;
    esac
}

complete -F _kavril kavril
