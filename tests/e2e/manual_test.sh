#!/usr/bin/env bash
# Every subcommand, option and argument that brenvik-tool's --help names, at every level, is in
# its manual page brenvik-tool(1).
# Usage: manual_test.sh TOOL MANUAL_SOURCE
set -uo pipefail
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
manual=$2
bin=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-manual.XXXXXX")
trap 'rm -rf "$bin"' EXIT
ln -s "$tool" "$bin/brenvik-tool"
export PATH="$bin:$PATH"
# shellcheck source=tool_help.sh
source "$(dirname "$0")/tool_help.sh"
failures=0
checked=0
expect() {  # expect WHAT TEXT: TEXT stands in the manual
  checked=$((checked + 1))
  if ! grep -qF -- "$2" "$manual"; then
    echo "FAIL: $1 '$2' is not in $(basename "$manual")"
    failures=$((failures + 1))
  fi
}
while IFS= read -r path; do
  [ -n "$path" ] && expect "subcommand" "*$path"
  for option in $(help_section Options $path); do
    for spelling in ${option//,/ }; do expect "option of '${path:-brenvik-tool}'" "*$spelling*"; done
  done
  for argument in $(help_section Positionals $path); do
    expect "argument of '$path'" "_${argument}_"
  done
done < <(help_paths)
[ "$checked" -ge 20 ] || { echo "FAIL: only $checked names in the help"; failures=$((failures + 1)); }
if [ "$failures" -ne 0 ]; then
  echo "$failures of $checked missing"
  exit 1
fi
echo "manual: all $checked names of the help"
