# bash completion for kavril: options, the commands, ports from `kavril --list` and the
# config's names, and a named port's outputs (`kavril config check`); neither opens a port.

_kavril_ports() {
    local tool=$1 config=$2
    "$tool" --list 2>/dev/null | awk '{ print $1 }'
    "$tool" ${config:+--config "$config"} config check 2>/dev/null |
        awk '$1 == "port" { print $2 }'
}

# The names of a config port's outputs, from its line's fields, two spaces apart:
# `port NAME  DEVICE  N bits  outputs A B ...  active low Q2  driver ...`.
_kavril_outputs() {
    local tool=$1 config=$2 port=$3
    "$tool" ${config:+--config "$config"} config check 2>/dev/null |
        awk -v port="$port" -F '  ' '$1 == "port " port {
            for (i = 2; i <= NF; i++) if ($i ~ /^outputs /) {
                n = split(substr($i, 9), names, " ")
                for (j = 1; j <= n; j++) print names[j]
            }
        }'
}

_kavril() {
    local tool=$1 cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local i word config="" port="" command="" words=0
    # The first word that is neither an option nor an option's value is the command or a VALUE.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        --config | -p | --port | -n | --bits | --svg | --interval)
            # bash splits --port=NAME into three words.
            [ "${COMP_WORDS[i + 1]}" = "=" ] && ((i++))
            case $word in
            --config) config=${COMP_WORDS[i + 1]} ;;
            -p | --port) port=${COMP_WORDS[i + 1]} ;;
            esac
            ((i++))
            ;;
        -p?*) port=${word#-p} ;;
        --port=*) port=${word#--port=} ;;
        -*) ;;
        *)
            [ "$words" -eq 0 ] && command=$word
            ((words++))
            ;;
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
    on | off | toggle | pulse)
        # pulse takes one OUTPUT, then its DURATION.
        [ "$command" = pulse ] && [ "$words" -gt 1 ] && return
        mapfile -t COMPREPLY < <(compgen -W "$(_kavril_outputs "$tool" "$config" "$port")" \
            -- "$cur")
        ;;
    all-off | status) ;;
    *)
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "-p --port -n --bits --config --list --bitbang
                --simulate --trace --svg --interval --json -h --help -V --version" -- "$cur")
        elif [ "$words" -eq 0 ]; then
            # serve and config stand first; the everyday commands follow the port.
            local commands="on off toggle pulse all-off status"
            [ "$COMP_CWORD" -eq 1 ] && commands="serve config $commands"
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        ;;
    esac
}

complete -F _kavril kavril
