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
# shellcheck source=tool_help.sh
source "$(dirname "$0")/tool_help.sh"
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
expect() {  # expect WHAT WORD OFFERED
  if ! grep -qx -- "$2" <<<"$3"; then
    echo "FAIL: $1: '$2' not offered (offered: $(echo $3))"
    failures=$((failures + 1))
  fi
}

while IFS= read -r path; do
  offered=$(complete_words $path "")
  for sub in $(help_section Subcommands $path); do
    expect "subcommand of '${path:-brenvik-tool}'" "$sub" "$offered"
  done
  offered=$(complete_words $path "-")
  for option in $(help_section Options $path); do
    for spelling in ${option//,/ }; do
      expect "option of '${path:-brenvik-tool}'" "$spelling" "$offered"
    done
  done
done < <(help_paths)
levels=$(help_section Subcommands | wc -l)
[ "$levels" -ge 5 ] || { echo "FAIL: the tool's help names only $levels subcommands"; failures=$((failures + 1)); }

# A prefix completes to the words it starts, and only to those.
while IFS='|' read -r typed want; do
  got=$(complete_words $typed | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || { echo "FAIL: '$typed' completes to '$got', not '$want'"; failures=$((failures + 1)); }
done <<'CASES'
jour|journal
gang st|start status stop
gang sto|stop
--ver|--version --verbose
journal --for|--format
checksumx|
CASES

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "completion: every subcommand and option of the help offered"
