# SPDX-License-Identifier: MIT
# bash completion for tavoctl: subcommands, options, node paths, and the
# parameter names (Address=) and words (true, false, enumerations) of the
# node being set or run, all asked of the running daemon on the port the
# command line names (nothing is completed when none answers).
_tavoctl() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="tree walk get set run params describe instances persistent refresh status"
  commands+=" snapshot diff watch batch"
  local globals="--json --quiet --wide --verbose --port --timeout --window --help"
  # The subcommand, its arguments (not options, not their values), and the
  # options that choose the daemon, passed on to the tavoctl asked below.
  local sub="" i w
  local -a args=() daemon=()
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    case $w in
      --port | --timeout)
        daemon+=("$w" "${words[i + 1]}")
        ((i++))
        ;;
      --depth | --context | --interval | --count | --window | -o | --output | --state | --base) ((i++)) ;;
      -*) ;;
      *) if [[ -z $sub ]]; then sub=$w; else args+=("$w"); fi ;;
    esac
  done

  case $prev in
    --port | --timeout | --window | --depth | --interval | --count) return ;;
    -o | --output | --state | --base)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac
  if [[ -z $sub ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$globals --version" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    fi
    return
  fi

  local opts=$globals
  case $sub in
    tree) opts+=" --depth --brief" ;;
    run) opts+=" --context" ;;
    snapshot) opts+=" --output --state --base" ;;
    watch) opts+=" --interval --count" ;;
    batch) opts+=" --keep-going" ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    return
  fi
  local IFS=$'\n' c
  case $sub in
    persistent | status | snapshot) return ;;
    batch)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    diff)
      mapfile -t COMPREPLY < <(compgen -f -W "-" -- "$cur")
      return
      ;;
  esac
  # Past the path: set takes a value, run its parameters.
  if [[ $prev != --context && ${#args[@]} -gt 0 && $sub != get && $sub != watch ]]; then
    [[ $sub == set && ${#args[@]} -eq 1 || $sub == run ]] || return
    COMPREPLY=()
    for c in $(tavoctl "${daemon[@]}" complete-arg "${args[0]}" "$cur" 2>/dev/null); do
      # "Address=" goes on with its value; a whole word ends.
      [[ $c == *= ]] && COMPREPLY+=("$c") || COMPREPLY+=("$c ")
    done
    compopt -o nospace 2>/dev/null
    return
  fi
  [[ -z $cur ]] && cur=/
  [[ $cur == /* || $cur == \#* ]] || return
  COMPREPLY=()
  # Groups end with "/" and go on; other nodes end the word.
  for c in $(tavoctl "${daemon[@]}" complete-path "$cur" 2>/dev/null); do
    [[ $c == */ ]] && COMPREPLY+=("$c") || COMPREPLY+=("$c ")
  done
  compopt -o nospace 2>/dev/null
}
complete -F _tavoctl tavoctl
