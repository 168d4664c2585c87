# bash completion for vorn: subcommands, their options, and agent ids.
_vorn_agent_ids() {
    local home=${QEL_HOME:-$HOME/.qel}
    local dir
    for dir in "$home"/psyches/tracked/agents/*/; do
        [[ -d $dir ]] || continue
        dir=${dir%/}
        printf '%s\n' "${dir##*/}"
    done
}

_vorn() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local choices=""

    if [[ $prev == --agent ]]; then
        choices=$(_vorn_agent_ids)
    elif [[ $prev == --project ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    else
        case "${words[0]:-}" in
            "") choices="agent sync sync-pull sync-pull-async hook-prompt migrate maintain hooks doctor --help --version" ;;
            agent)
                case "${words[1]:-}" in
                    "") choices="ensure commit set-aside restore drop-set-aside --help" ;;
                    commit) choices="-m --message --help"
                        [[ ${#words[@]} -eq 2 ]] && choices="$(_vorn_agent_ids) $choices" ;;
                    drop-set-aside) choices="--older-than --help"
                        [[ ${#words[@]} -eq 2 ]] && choices="$(_vorn_agent_ids) $choices" ;;
                    *) [[ ${#words[@]} -eq 2 ]] && choices="$(_vorn_agent_ids)"
                        choices="$choices --help" ;;
                esac ;;
            sync)
                case "${words[1]:-}" in
                    "") choices="status enable disable log --help" ;;
                    status) choices="--json --agent --help" ;;
                    log) choices="-n --agent --json --help" ;;
                    *) choices="--help" ;;
                esac ;;
            hooks)
                case "${words[1]:-}" in
                    "") choices="install uninstall status --help" ;;
                    *) choices="--project --help" ;;
                esac ;;
            sync-pull) choices="--agent --background --help" ;;
            sync-pull-async) choices="--agent --help" ;;
            maintain) choices="--background --help" ;;
            doctor) choices="--json --help" ;;
            *) choices="--help" ;;
        esac
    fi
    COMPREPLY=($(compgen -W "$choices" -- "$cur"))
}
complete -F _vorn vorn
