#!/usr/bin/env bash
# Runs every benchmark under bench/ on the default build (build it first: scripts/test.sh
# default), each with an adapter lock folder of its own that is removed afterwards; the
# registry's inside a throw-away PostgreSQL cluster. Exits 1 when a benchmark failed (a FAILED
# row, a target missed, a process that died); a benchmark that was skipped (exit 77: a tool
# it needs is missing) is named in the summary and does not fail the run.
# Usage: scripts/bench.sh [--short]     (--short: a few seconds each)
set -uo pipefail
cd "$(dirname "$0")/.."
mode=()
case "${1:-}" in
  --short) mode=(--short) ;;
  "") ;;
  *) echo "usage: scripts/bench.sh [--short]" >&2; exit 2 ;;
esac
bin=build/default/bin
failed=()
skipped=()

# run NAME COMMAND...: one benchmark with a private TALVANE_LOCK_DIR, and a private
# XDG_RUNTIME_DIR (mode 0700) for the stations it starts, instead of Qt's machine-wide fallback.
run() {
  local name=$1 locks runtime rc
  shift
  echo "== $name"
  if ! locks=$(mktemp -d "${TMPDIR:-/tmp}/talvane-bench-locks.XXXXXX"); then
    failed+=("$name (no lock folder)")
    return
  fi
  if ! runtime=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-bench-runtime.XXXXXX"); then
    rm -rf "$locks"
    failed+=("$name (no runtime folder)")
    return
  fi
  TALVANE_LOCK_DIR="$locks" XDG_RUNTIME_DIR="$runtime" "$@"
  rc=$?
  rm -rf "$locks" "$runtime"
  case $rc in
    0) ;;
    77) skipped+=("$name") ;;
    *) failed+=("$name (exit $rc)") ;;
  esac
}

for program in talvane_bench journal_bench gang_bench slot_runner dashboard_bench registry_bench \
  registry_dashboard_bench; do
  if [ ! -x "$bin/$program" ]; then
    echo "bench: $bin/$program is missing (build the default preset first)" >&2
    exit 1
  fi
done
run talvane_bench "$bin/talvane_bench" "${mode[@]}"
run journal_bench "$bin/journal_bench" "${mode[@]}"
run gang_bench "$bin/gang_bench" "${mode[@]}"
run station_bench bash bench/station_bench.sh "${mode[@]}"
run dashboard_bench "$bin/dashboard_bench" "${mode[@]}"
run registry_bench bash scripts/with-postgres.sh "$bin/registry_bench" "${mode[@]}"
run registry_dashboard_bench bash scripts/with-postgres.sh "$bin/registry_dashboard_bench" \
  "${mode[@]}"

echo "== benchmarks: ${#failed[@]} failed, ${#skipped[@]} skipped"
for name in "${skipped[@]}"; do echo "SKIPPED: $name (see its output above)"; done
for name in "${failed[@]}"; do echo "FAILED: $name"; done
[ "${#failed[@]}" -eq 0 ]
