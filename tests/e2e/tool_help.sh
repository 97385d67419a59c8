# Shell functions over brenvik-tool's own help (source this file; brenvik-tool on PATH).

# help_section NAME ARGS...: the first word of each line of one section (Subcommands, Options,
# Positionals) of the help of "brenvik-tool ARGS...".
help_section() {
  local name=$1
  shift
  brenvik-tool "$@" --help | awk -v s="$name" '/^[A-Za-z].*:$/ {i = ($0 == s ":"); next} i && /^  [^ ]/ {print $1}'
}

# help_paths: every subcommand path, one a line ("", "check", "gang", "gang start", ...).
help_paths() {
  local queue=("") path sub
  while [ ${#queue[@]} -gt 0 ]; do
    path=${queue[0]}
    queue=("${queue[@]:1}")
    printf '%s\n' "$path"
    for sub in $(help_section Subcommands $path); do queue+=("${path:+$path }$sub"); done
  done
}
