#!/usr/bin/env bash
# Runs a command inside a throw-away PostgreSQL cluster (pg_virtualenv, from postgresql-common),
# in a temporary folder of its own even as root, on a port of its own so that two suites at once
# do not meet. Exits 77 (skipped) when pg_virtualenv is missing.
# Usage: scripts/with-postgres.sh [-o GUC=VALUE]... COMMAND [ARGS...]
# (the registry tests and benchmark). pg_virtualenv turns fsync off; `-o fsync=on` measures a
# server that keeps every commit.
set -uo pipefail
if ! command -v pg_virtualenv >/dev/null 2>&1; then
  echo "registry tests skipped: pg_virtualenv is missing (install postgresql and postgresql-common)"
  exit 77
fi
settings=()
while [ "${1:-}" = "-o" ] && [ $# -ge 2 ]; do
  settings+=(-o "$2")
  shift 2
done
marker=$(mktemp -t brenvik-pg-started.XXXXXX)
trap 'rm -f "$marker"' EXIT
rm -f "$marker"
for attempt in 1 2 3 4 5; do
  # A port another cluster holds makes the cluster fail before the command runs: try another.
  port=$((20000 + (RANDOM * 7 + $$ + attempt * 101) % 30000))
  BRENVIK_PG_STARTED="$marker" pg_virtualenv -t -c "-p $port" "${settings[@]}" -- \
    sh -c ': > "$BRENVIK_PG_STARTED"; exec "$@"' sh "$@"
  rc=$?
  if [ -e "$marker" ]; then exit "$rc"; fi
  echo "with-postgres: the cluster did not start on port $port (attempt $attempt)" >&2
done
exit 1
