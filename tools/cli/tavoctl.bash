# bash completion for tavoctl: subcommands, options, and node paths asked
# of the running daemon (nothing is completed when none answers).
_tavoctl() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="tree get set run params describe instances persistent refresh status snapshot"
  local sub="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -*) ;;
      *) sub=${words[i]}; break ;;
    esac
  done

  if [[ -z $sub ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help" -- "$cur")
    return
  fi

  local opts="--help"
  case $sub in
    tree) opts="--depth --json --help" ;;
    get | params | describe | instances | persistent | status) opts="--json --help" ;;
    run) opts="--context --json --help" ;;
    snapshot) opts="--output --state --base --help" ;;
  esac
  case $prev in
    --depth) return ;;
    -o | --output | --state | --base)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    return
  fi
  case $sub in
    persistent | status | snapshot) return ;;
  esac
  # Only the first argument is a path, except for get (all) and run --context.
  local args=0
  for ((i = i + 1; i < cword; i++)); do
    [[ ${words[i]} == -* || ${words[i - 1]} == --depth || ${words[i - 1]} == --context ]] ||
      ((args++))
  done
  if [[ $sub != get && $prev != --context && $args -gt 0 ]]; then
    return
  fi
  [[ -z $cur ]] && cur=/
  [[ $cur == /* || $cur == \#* ]] || return
  local IFS=$'\n' c
  COMPREPLY=()
  # Groups end with "/" and go on; other nodes end the word.
  for c in $(tavoctl complete-path "$cur" 2>/dev/null); do
    [[ $c == */ ]] && COMPREPLY+=("$c") || COMPREPLY+=("$c ")
  done
  compopt -o nospace 2>/dev/null
}
complete -F _tavoctl tavoctl
