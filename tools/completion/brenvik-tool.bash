# bash completion for brenvik-tool. The subcommands and their options are read from the tool's
# own --help, so the completion follows the installed version.

_brenvik_tool_words() {
  # _brenvik_tool_words SECTION ARGS...: the first word of each line of a --help section.
  local section=$1
  shift
  "${COMP_WORDS[0]}" "$@" --help 2>/dev/null | awk -v section="$section" '
    /^[A-Za-z].*:$/ { inside = ($0 == section ":"); next }
    inside && /^  [^ ]/ { print $1 }'
}

_brenvik_tool() {
  local cur prev words=() path=() i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  # The subcommand path typed so far (gang start, registry ship, ...).
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *)
        if _brenvik_tool_words Subcommands "${path[@]}" | grep -qx -- "${COMP_WORDS[i]}"; then
          path+=("${COMP_WORDS[i]}")
        fi
        ;;
    esac
  done
  case $prev in
    --journal | --settings | --image | --chart | --folder | --program | --state | --out)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    local option
    for option in $(_brenvik_tool_words Options "${path[@]}"); do
      # "-h,--help" names two spellings; "--format TEXT:{...}" is cut at the first word.
      words+=(${option//,/ })
    done
  else
    words=($(_brenvik_tool_words Subcommands "${path[@]}"))
  fi
  COMPREPLY=($(compgen -W "${words[*]}" -- "$cur"))
}
complete -o default -F _brenvik_tool brenvik-tool
