#!/usr/bin/env bash
# The bash completion offers every subcommand and every option that the tool's --help names, at
# every level (gang start, registry ship, ...), and completes a prefix to the one word it starts.
# Usage: completion_test.sh TOOL COMPLETION_SCRIPT
set -uo pipefail
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
bin=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-completion.XXXXXX")
trap 'rm -rf "$bin"' EXIT
ln -s "$tool" "$bin/brenvik-tool"
export PATH="$bin:$PATH"
# shellcheck source=/dev/null
source "$2"
failures=0

# complete WORDS...: the completions offered for the last word.
complete_words() {
  COMP_WORDS=("brenvik-tool" "$@")
  COMP_CWORD=${#COMP_WORDS[@]}
  COMP_CWORD=$((COMP_CWORD - 1))
  COMPREPLY=()
  _brenvik_tool
  printf '%s\n' "${COMPREPLY[@]}"
}
# section NAME ARGS...: the first words of a section of the tool's own help.
section() {
  local name=$1
  shift
  brenvik-tool "$@" --help | awk -v s="$name" '/^[A-Za-z].*:$/ {i = ($0 == s ":"); next} i && /^  [^ ]/ {print $1}'
}
expect() {  # expect WHAT WORD OFFERED
  if ! grep -qx -- "$2" <<<"$3"; then
    echo "FAIL: $1: '$2' not offered (offered: $(echo $3))"
    failures=$((failures + 1))
  fi
}

walk() {  # walk PATH...: checks this level, then each subcommand below it
  local offered sub option
  offered=$(complete_words "$@" "")
  for sub in $(section Subcommands "$@"); do
    expect "subcommand of '${*:-brenvik-tool}'" "$sub" "$offered"
    walk "$@" "$sub"
  done
  offered=$(complete_words "$@" "-")
  for option in $(section Options "$@"); do
    for spelling in ${option//,/ }; do
      expect "option of '${*:-brenvik-tool}'" "$spelling" "$offered"
    done
  done
}
walk
levels=$(section Subcommands | wc -l)
[ "$levels" -ge 5 ] || { echo "FAIL: the tool's help names only $levels subcommands"; failures=$((failures + 1)); }

# A prefix completes to the words it starts, and only to those.
while IFS='|' read -r typed want; do
  got=$(complete_words $typed | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || { echo "FAIL: '$typed' completes to '$got', not '$want'"; failures=$((failures + 1)); }
done <<'CASES'
jour|journal
gang st|start stop
journal --for|--format
checksumx|
CASES

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "completion: every subcommand and option of the help offered"
