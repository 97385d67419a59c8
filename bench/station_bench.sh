#!/usr/bin/env bash
# Figures of the real station under Xvfb: start-up time with a 16 MiB image (program start to
# the ready window), wall time of a customization with a 166 600-byte and a 1 MiB image on the
# ready emulated module (click to outcome colour; each
# screenshot poll costs some tens of ms, so the figures are upper bounds), and the
# station's resident memory after the runs. Every row says "ok" or "FAILED" (no ready window
# within 30 s, an outcome other than green, none within 60 s); exits 1 when a row failed and
# 77 (skipped) when Xvfb or the X tools are missing. --short: the 1 KiB start-up and the
# 166 600-byte customization only.
#   bash bench/station_bench.sh [--short]      (after a build of the default preset)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
program="$root/build/default/bin/brenvik"
short=0
case "${1:-}" in
  --short) short=1 ;;
  "") ;;
  *) echo "usage: bash bench/station_bench.sh [--short]" >&2; exit 2 ;;
esac
for tool in Xvfb xdotool import convert python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "station_bench skipped: $tool is missing"
    exit 77
  fi
done
if [ ! -x "$program" ]; then
  echo "station_bench: $program is missing (build the default preset first)" >&2
  exit 1
fi
source scripts/xstation.sh
work=$(mktemp -d /tmp/brenvik-bench.XXXXXX)
trap 'xs_cleanup; rm -rf "$work"' EXIT
# The adapter locks go to a private folder unless the caller names one.
if [ -z "${TALVANE_LOCK_DIR:-}" ]; then xs_lock_dir "$work"; fi
# Qt's runtime folder: a private one, not a machine-wide default.
mkdir -m 0700 "$work/runtime" && export XDG_RUNTIME_DIR="$work/runtime"
xs_start_xvfb

now_ms() { date +%s%3N; }
failed=0

startup_sizes=(1024 $((16 * 1024 * 1024)))
run_sizes=(166600 1048576)
if [ "$short" = 1 ]; then
  startup_sizes=(1024)
  run_sizes=(166600)
fi

for size in "${startup_sizes[@]}"; do
  station="$work/startup$size"
  xs_prepare_station "$station" "$size" 1
  t0=$(now_ms)
  if ! xs_start_station "$program" "$station"; then
    echo "start-up with a $size-byte image: FAILED, no window"
    failed=1
    xs_stop_station
    continue
  fi
  verdict=FAILED
  end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do
    if [ "$(xs_window_colour)" = "0000FF" ]; then verdict=ok; break; fi
    sleep 0.02
  done
  t1=$(now_ms)
  echo "start-up with a $size-byte image: $verdict, $((t1 - t0)) ms to the ready window"
  [ "$verdict" = ok ] || failed=1
  xs_stop_station
done

for size in "${run_sizes[@]}"; do
  station="$work/s$size"
  xs_prepare_station "$station" "$size" 1
  if ! xs_start_station "$program" "$station"; then
    echo "customization with a $size-byte image: FAILED, no window"
    failed=1
    xs_stop_station
    continue
  fi
  t0=$(now_ms)
  xs_click_start
  colour=none
  end=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$end" ]; do
    colour=$(xs_window_colour)
    if [ "$colour" = "008000" ] || [ "$colour" = "FF0000" ]; then break; fi
    sleep 0.01
  done
  t1=$(now_ms)
  verdict=FAILED
  [ "$colour" = "008000" ] && verdict=ok
  [ "$verdict" = ok ] || failed=1
  echo "customization with a $size-byte image: $verdict, $((t1 - t0)) ms from click to outcome ($colour)"
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$XS_STATION_PID/status")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$XS_STATION_PID/status")
  echo "station resident memory after the run: ${rss} kB (peak ${hwm} kB)"
  xs_stop_station
done
if [ "$failed" != 0 ]; then
  echo "station_bench: a row FAILED"
  exit 1
fi
