#!/usr/bin/env bash
# A gang station: three slots on three emulated adapters, started by "brenvik-tool gang start",
# START pressed in all three windows within a few milliseconds, 20 rounds. Every module MODULE
# OK, no serial in two modules, "Counter" advanced by 60, every report record whole, the
# journal's rows per slot.
# Usage: gang_test.sh PREFIX   (PREFIX holds bin/brenvik, bin/brenvik-tool and lib/)
set -uo pipefail
prefix=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/xstation.sh"
tool="$prefix/bin/brenvik-tool"
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-gang.XXXXXX")
xs_lock_dir "$work"
station="$work/station"
trap '(cd "$station" 2>/dev/null && "$tool" gang stop >/dev/null 2>&1); xs_cleanup; rm -rf "$work"' EXIT

rounds=20

XS_SCREEN=2400x800 xs_start_xvfb || exit 1
xs_prepare_station "$station" 300 100
blank() { for s in 1 2 3; do printf 'identity =\nclock = virtual\n' > "$station/slot$s.state"; rm -f "$station/slot$s.state.image"; done; }
blank
export XDG_CONFIG_HOME="$station/config"
cd "$station" || exit 1
"$tool" gang start "emulator:$station/slot1.state" "emulator:$station/slot2.state" \
  "emulator:$station/slot3.state" --program "$prefix/bin/brenvik" > "$work/gang.out" || exit 1

# gang start has waited for the three windows: each is there now.
xs_check "gang start says every window is shown" "3" "$(grep -c 'window shown' "$work/gang.out")"
xs_check "gang status: three slots alive" "1 2 3" "$("$tool" gang status --format csv | awk -F, '$4 == "alive" {printf "%s%s", sep, $1; sep=" "}')"

# Slots that cannot come up are named, exit status 1: no display, no program.
mkdir -p "$work/failing"
(cd "$work/failing" && env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$tool" gang start "emulator:$work/failing/x.state" --program "$prefix/bin/brenvik" > "$work/failing.out" 2>&1)
xs_check "no display: exit status 1" "1" "$?"
xs_check "no display: the slot and its log's last line named" "yes" "$(grep -q 'slot 1 (emulator:.*): process [0-9]* ended .* before its window was shown; last line of brenvik-slot-1.log: ' "$work/failing.out" && echo yes)"
(cd "$work/failing" && "$tool" gang start "emulator:$work/failing/y.state" --program /nonexistent/brenvik > "$work/failing.out" 2>&1)
xs_check "no program: exit status 1" "1" "$?"
xs_check "no program: the slot named" "yes" "$(grep -q 'slot 1 not started: /nonexistent/brenvik: No such file or directory' "$work/failing.out" && echo yes)"
(cd "$work/failing" && "$tool" gang stop > "$work/failing.out" 2>&1)
xs_check "stop after the failed start: the ended slot named, exit status 1" "1" "$?"

windows=()
for s in 1 2 3; do
  if ! xs_wait 20 xdotool search --name "slot $s "; then
    echo "the window of slot $s did not appear"; cat "$station"/brenvik-slot-*.log; exit 1
  fi
  windows+=("$(xdotool search --name "slot $s " | head -n 1)")
done
sleep 0.5
xs_check "slot 1 caption" "DA Vureva : Osmire test V1.6 — slot 1 (slot1.state)" "$(xdotool getwindowname "${windows[0]}")"
xs_check "slot 2 beside slot 1" "1001,187" "$(xdotool getwindowgeometry "${windows[1]}" | sed -n 's/^ *Position: \([0-9,]*\).*/\1/p')"
xs_check "slot 3 beside slot 2" "1681,187" "$(xdotool getwindowgeometry "${windows[2]}" | sed -n 's/^ *Position: \([0-9,]*\).*/\1/p')"

# A fourth start on an adapter a slot already drives is refused once that slot has run.
stored() { sed -n 's/^identity = //p' "$station/slot$1.state"; }
for round in $(seq 1 "$rounds"); do
  blank
  # The three clicks in one command: a few milliseconds apart.
  xdotool mousemove --window "${windows[0]}" 329 162 click 1 \
          mousemove --window "${windows[1]}" 329 162 click 1 \
          mousemove --window "${windows[2]}" 329 162 click 1
  if ! xs_wait 60 bash -c "for s in 1 2 3; do test -e '$station/slot'\$s'.state.image' || exit 1; done"; then
    echo "round $round did not finish"; break
  fi
  # The journal's row of each slot is complete.
  xs_wait 20 bash -c "test \$('$tool' journal --outcome 'MODULE OK' --format csv | tail -n +2 | wc -l) -ge $((3 * round))"
done

# A second gang in this folder is refused while its slots run; from another folder, a process
# on slot 2's adapter is refused by the adapter's lock.
out=$("$tool" gang start "emulator:$station/spare.state" --program "$prefix/bin/brenvik" 2>&1)
xs_check "a second gang in a running gang's folder is refused" "yes" "$(echo "$out" | grep -q 'gang stop first' && echo yes)"
mkdir -p "$work/other"
out=$(cd "$work/other" && "$tool" gang start "emulator:$station/slot2.state" --program "$prefix/bin/brenvik" 2>&1)
xs_check "a fourth process on slot 2's adapter is refused" "yes" "$(echo "$out" | grep -q 'is in use by process' && echo yes)"

runs=$("$tool" journal --format csv | tail -n +2)
xs_check "runs" "$((3 * rounds))" "$(echo "$runs" | grep -c .)"
xs_check "every run MODULE OK" "$((3 * rounds))" "$("$tool" journal --outcome 'MODULE OK' --format csv | tail -n +2 | grep -c .)"
serials=$("$tool" journal --format json | python3 -c 'import json,sys; print("\n".join(r["serial"] for r in json.load(sys.stdin)))')
xs_check "no serial in two modules" "$((3 * rounds))" "$(echo "$serials" | sort -u | grep -c .)"
xs_check "Counter advanced by 60" "$((100 + 3 * rounds))" "$(tr -d '\r' < "$station/config/brenvik/osm106.ini" | sed -n 's/^Counter=//p')"
report=$(ls "$station"/RepOsm*.txt)
records=$("$tool" report "$report" --format csv)
xs_check "every record whole" "0" "$?"
xs_check "one record per module" "$((3 * rounds))" "$(echo "$records" | tail -n +2 | grep -c .)"
per_slot=$("$tool" journal --format json | python3 -c 'import json,sys,collections; c=collections.Counter(r["slot"] for r in json.load(sys.stdin)); print(" ".join("%s:%d" % (k, c[k]) for k in sorted(c)))')
xs_check "journal rows per slot" "1:$rounds 2:$rounds 3:$rounds" "$per_slot"

# A slot killed in its download, then "Counter" set back onto numbers already given (the
# killed run's own, and draws among the others; seed printed): the next blank module of
# another slot is refused every time, box and WRITE NOK, module untouched.
seed=${BRENVIK_GANG_SEED:-$$}
echo "kill and set-back: seed $seed"
RANDOM=$seed
serial_of() { python3 -c 'import sys; b=bytes.fromhex(sys.argv[1]); print(b[2:].decode())' "$(stored "$1" | tr -d ' ')"; }
set_counter() { sed -i "s/^Counter=[0-9]*/Counter=$1/" "$station/config/brenvik/osm106.ini"; }
printf 'identity =\nclock = real\nblock_ms = 60000\n' > "$station/slot1.state"
rm -f "$station/slot1.state.image"
xdotool mousemove --window "${windows[0]}" 329 162 click 1
xs_wait 20 bash -c "grep -q '^identity = 01' '$station/slot1.state'"
kill -9 "$(grep -o '[0-9]\+' "$station/brenvik-slot-1.pid" | head -n 1)"
killed=$(serial_of 1)
used_to=$(tr -d '\r' < "$station/config/brenvik/osm106.ini" | sed -n 's/^Counter=//p')
refused=0
for draw in "${killed: -3}" $((100 + RANDOM % (used_to - 100))) $((100 + RANDOM % (used_to - 100))); do
  set_counter "$draw"
  printf 'identity =\nclock = virtual\n' > "$station/slot2.state"
  xdotool mousemove --window "${windows[1]}" 329 162 click 1
  if xs_wait 20 xdotool search --name '^Error$'; then
    box=$(xdotool search --name '^Error$' | tail -n 1)
    xdotool windowfocus --sync "$box" 2>/dev/null || true
    xdotool key Return
    xs_wait 20 bash -c "'$tool' journal --format csv | tail -n 1 | grep -q 'WRITE NOK'"
    [ -z "$(stored 2)" ] && refused=$((refused + 1))
  fi
  set_counter "$used_to"
done
xs_check "set back onto given serials (the killed slot's $killed first): refused" "3" "$refused"

status=$("$tool" gang status --format csv)
xs_check "gang status: slot 1 ended, its last run named" "yes" "$(echo "$status" | grep -q '^1,emulator:.*,ended,.*,20[0-9-]*T' && echo yes)"
xs_check "gang status: slot 2 alive, last run WRITE NOK" "yes" "$(echo "$status" | grep -q '^2,emulator:.*,alive,WRITE NOK,' && echo yes)"
stopped=$("$tool" gang stop)
xs_check "gang stop with an ended slot: exit status 1" "1" "$?"
xs_check "gang stop stops slots 2 and 3" "2" "$(echo "$stopped" | grep -c '^slot [23] (emulator:.*): process [0-9]* stopped$')"
xs_check "gang stop says the killed slot 1 had ended" "1" "$(echo "$stopped" | grep -c '^slot 1 (emulator:.*): had ended')"
xs_wait 10 bash -c "! pgrep -f '$prefix/bin/brenvik\$' >/dev/null"
xs_check "gang stopped" "0" "$(ls "$station"/brenvik-slot-*.pid 2>/dev/null | wc -l)"

xs_summary
