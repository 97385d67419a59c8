#!/usr/bin/env bash
# The real program as an operator meets it: under Xvfb, started from its installed layout on
# the emulated module, START pressed with a real mouse click, and the outcome judged from a
# screenshot and from what the station leaves behind.
# Usage: e2e_test.sh PREFIX   (PREFIX holds bin/brenvik and lib/libtalvane.so.1)
set -uo pipefail
prefix=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/xstation.sh"

program="$prefix/bin/brenvik"
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-e2e.XXXXXX")
xs_lock_dir "$work"
trap 'xs_cleanup; rm -rf "$work"' EXIT

setting() { tr -d '\r' < "$station/config/brenvik/osm106.ini" | sed -n "s/^$1=//p"; }
module_key() { sed -n "s/^$1 = //p" "$station/module.state"; }
# The identity record of a serial as the module's state file shows it: 01 L text.
identity_hex() {
  printf '01 %02X' "${#1}"
  printf '%s' "$1" | od -An -v -tx1 | tr 'a-f' 'A-F' | tr -s ' \n' ' ' | sed 's/ $//'
  echo
}
silver_lamps="C0C0C0,C0C0C0,C0C0C0,C0C0C0,C0C0C0,C0C0C0,C0C0C0,C0C0C0,C0C0C0,C0C0C0,C0C0C0"

xs_start_xvfb || exit 1

# --- A blank module: MODULE OK, a new serial, the counter advanced -----------------------
station="$work/station"
xs_prepare_station "$station" 166600 41
xs_start_station "$program" "$station" || exit 1
xs_screenshot "$work/ready.png"
xs_check "ready window" "window=0000FF label=0000FF lamps=$silver_lamps" "$(xs_read_window "$work/ready.png")"
xs_click_start
outcome=$(xs_wait_outcome "" 60)
xs_check "blank module outcome" "008000" "$outcome"
xs_screenshot "$work/ok.png"
xs_check "MODULE OK window" "window=008000 label=008000 lamps=$silver_lamps" "$(xs_read_window "$work/ok.png")"
xs_check "counter advanced" "42" "$(setting Counter)"
year=$(( $(date +%Y) - 1900 )); month=$(( 10#$(date +%m) - 1 ))
serial="DV12${year}${month}41"
report="$station/RepOsm12${year}${month}.txt"
xs_check "report record" "${serial}          X" "$(head -c $(( ${#serial} + 10 )) "$report")X"
xs_check "report record length" "$(( ${#serial} + 37 ))" "$(stat -c %s "$report")"
xs_check "report record end" "0d0a00" "$(tail -c 3 "$report" | od -An -tx1 | tr -d ' \n')"
xs_check "identity stored" "$(identity_hex "$serial")" "$(module_key identity)"
xs_check "image received" "yes" "$(cmp -s "$station/firmware.bin" "$station/module.state.image" && echo yes)"

# --- The same module again: its own serial reported, the counter unchanged --------------
# The module answers a little slower so that the run's WORKING is seen.
echo "reply_polls = 2" >> "$station/module.state"
xs_click_start
outcome=$(xs_wait_outcome "008000" 90)
xs_check "same module outcome" "008000" "$outcome"
xs_check "counter unchanged" "42" "$(setting Counter)"
xs_check "two records" "$(( 2 * (${#serial} + 37) ))" "$(stat -c %s "$report")"
xs_check "second record serial" "$serial" "$(tail -c $(( ${#serial} + 37 )) "$report" | head -c ${#serial})"

# --- No module: RESET NOK, nothing touched ---------------------------------------------
printf 'present = no\n' > "$station/module.state"
cp "$station/config/brenvik/osm106.ini" "$work/settings.before"
size_before=$(stat -c %s "$report")
xs_click_start
outcome=$(xs_wait_outcome "" 60)
xs_check "no module outcome" "FF0000" "$outcome"
xs_screenshot "$work/reset-nok.png"
xs_check "RESET NOK window" "window=FF0000 label=FF0000 lamps=$silver_lamps" "$(xs_read_window "$work/reset-nok.png")"
xs_check "settings untouched" "same" "$(cmp -s "$work/settings.before" "$station/config/brenvik/osm106.ini" && echo same)"
xs_check "report untouched" "$size_before" "$(stat -c %s "$report")"

# --- A refused image block on the next, blank module: UPDATE NOK ------------------------
# A slow module, so that the run's WORKING shows between two red outcomes.
printf 'identity =\nfault_refuse_block = 5\nreply_polls = 40\n' > "$station/module.state"
rm -f "$station/module.state.image"
xs_click_start
outcome=$(xs_wait_outcome "FF0000" 60)
xs_check "refused block outcome" "FF0000" "$outcome"
xs_screenshot "$work/update-nok.png"
xs_check "UPDATE NOK window" "window=FF0000 label=FF0000 lamps=$silver_lamps" "$(xs_read_window "$work/update-nok.png")"
xs_check "counter used up" "43" "$(setting Counter)"
xs_check "identity kept after a failed download" "$(identity_hex "${serial%41}42")" "$(module_key identity)"
xs_check "no image" "no" "$(test -e "$station/module.state.image" && echo yes || echo no)"
xs_stop_station
# The station ran with this run's own runtime folder, not a machine-wide fallback.
xs_check "private runtime folder" "700 $(id -un)" "$(stat -c '%a %U' "${XDG_RUNTIME_DIR:-/nonexistent}" 2>&1)"
xs_check "no runtime fallback" "0" "$(grep -c 'XDG_RUNTIME_DIR\|/tmp/runtime-' "$station/station.log")"

# --- A run owns the window: a click and a key press on START during a run are dropped -----
# The module takes the first image block and never answers it: the run hangs in the download
# for about ten seconds, then ends UPDATE NOK.
station="$work/owned"
xs_prepare_station "$station" 3000 7
printf 'identity =\nfault_no_reply = 3\n' > "$station/module.state"
xs_start_station "$program" "$station" || exit 1
started=$SECONDS
xs_click_start
sleep 2
xs_screenshot "$work/during.png"
xs_check "working painted during the run" \
  "window=0000FF label=0000FF lamps=00FF00,00FF00,C0C0C0" "$(xs_read_window "$work/during.png" | cut -d, -f1-3)"
xs_click_start
xdotool key --window "$XS_WINDOW" space Return
outcome=$(xs_wait_outcome "" 60)
ended=$SECONDS
xs_check "run with input during it" "FF0000" "$outcome"
xs_check "one run's time" "yes" "$([ $((ended - started)) -le 17 ] && echo yes || echo "no: $((ended - started)) s")"
sleep 3
xs_check "no second run after it" "FF0000" "$(xs_window_colour)"
serial="DV12${year}${month}7"
report="$station/RepOsm12${year}${month}.txt"
xs_check "exactly one record" "$(( ${#serial} + 37 ))" "$(stat -c %s "$report")"
xs_check "counter as after one run" "8" "$(setting Counter)"
xs_stop_station

# --- A close request during a run waits for the run's end ------------------------------
# A slow module (one 10 ms wait per block): the download of 1400 blocks takes about 15 s and
# repaints its lamps all along.
station="$work/closed"
xs_prepare_station "$station" 166600 7
printf 'identity =\nreply_polls = 2\n' > "$station/module.state"
xs_start_station "$program" "$station" || exit 1
started=$SECONDS
xs_click_start
sleep 2
xs_close_request
# Lamps are repainted every two seconds or so meanwhile: the window stays through them.
seen=""
for _ in 1 2 3 4 5 6 7 8 9 10; do sleep 0.5; seen+="$(xs_window_colour) "; done
xs_check "the window stays during the run" "$(printf '0000FF %.0s' 1 2 3 4 5 6 7 8 9 10)" "$seen"
xs_wait 60 bash -c "! kill -0 $XS_STATION_PID"
ended=$SECONDS
xs_check "closed once the run had ended" "yes" "$([ $((ended - started)) -ge 8 ] && ! kill -0 "$XS_STATION_PID" 2>/dev/null && echo yes || echo "no: $((ended - started)) s")"
xs_check "the run's record" "$(( ${#serial} + 37 ))" "$(stat -c %s "$station/RepOsm12${year}${month}.txt")"
xs_check "the run's counter" "8" "$(setting Counter)"
xs_check "the run's identity" "$(identity_hex "$serial")" "$(module_key identity)"
xs_check "the run's whole image" "yes" "$(cmp -s "$station/firmware.bin" "$station/module.state.image" && echo yes)"
xs_check "settings whole" "1" "$(tr -d '\r' < "$station/config/brenvik/osm106.ini" | grep -c '^ChecksumBin=')"

# --- The command line is ignored, the toolkit's options included -------------------------
station="$work/arguments"
xs_prepare_station "$station" 1000 1
xs_start_station "$program" "$station" -qwindowtitle X -qwindowgeometry 100x100+0+0 -style windows anything || exit 1
geometry=$(xdotool getwindowgeometry "$XS_WINDOW" | tr -s ' ' | sed -n 's/^ *Position: \([0-9,]*\).*/\1/p;s/^ *Geometry: //p' | tr '\n' ' ')
xs_check "designed caption, position and size" "321,187 673x381 " "$geometry"
xs_screenshot "$work/arguments.png"
xs_check "ready as designed" "window=0000FF label=0000FF lamps=$silver_lamps" "$(xs_read_window "$work/arguments.png")"
xs_stop_station

# --- A wrong checksum at start-up: the box, then START disabled for good ----------------
station="$work/badsum"
xs_prepare_station "$station" 1000 1
sed -i 's/^ChecksumBin=.*/ChecksumBin=300\r/' "$station/config/brenvik/osm106.ini"
(cd "$station" && XDG_CONFIG_HOME="$station/config" TALVANE_ADAPTER="emulator:$station/module.state" \
   exec "$program" >"$station/station.log" 2>&1) &
XS_PIDS+=($!)
XS_STATION_PID=$!
if xs_wait 20 xdotool search --name '^Updater$'; then
  xs_check "checksum box" "Updater" "Updater"
  box=$(xdotool search --name '^Updater$' | head -n 1)
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  xdotool key Return
else
  xs_check "checksum box" "Updater" "none"
fi
xs_wait 20 xdotool search --name "$XS_TITLE"
XS_WINDOW=$(xdotool search --name "$XS_TITLE" | head -n 1)
sleep 0.5
xs_screenshot "$work/failed.png"
xs_check "start-up failed window" "C0C0C0" "$(xs_pixel "$work/failed.png" 8 8)"
xs_click_start
sleep 1
xs_check "START stays disabled" "C0C0C0" "$(xs_window_colour)"
xs_check "module untouched" "" "$(module_key identity)"
xs_stop_station

xs_summary
