#!/usr/bin/env bash
# The shipped port path: the installed station on its hardware backend (real ioperm, inb and
# outb), preloaded with the port trap that carries every trapped instruction out on the emulated
# card. Under Xvfb with real clicks.
# Usage: porttrap_test.sh PREFIX   (PREFIX holds bin/brenvik, lib/libtalvane.so.1 and
#                                   lib/libtalvane_porttrap.so)
set -uo pipefail
if [ "$(uname -m)" != "x86_64" ]; then
  echo "port trap: skipped: it decodes x86-64 instructions and this is $(uname -m)"
  exit 0
fi
prefix=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/xstation.sh"
program="$prefix/bin/brenvik"
trap_library=$(ls "$prefix"/lib*/libtalvane_porttrap.so "$prefix"/lib*/*/libtalvane_porttrap.so 2>/dev/null | head -n 1)
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-trap.XXXXXX")
xs_lock_dir "$work"
trap 'xs_cleanup; rm -rf "$work"' EXIT

setting() { tr -d '\r' < "$station/config/brenvik/osm106.ini" | sed -n "s/^$1=//p"; }
module_key() { sed -n "s/^$1 = //p" "$station/module.state"; }
# Every port the log shows, and the ioperm calls.
ports_outside() {
  python3 - "$station/trap.log" <<'PY'
import sys
bad = sorted({w[1] for w in (l.split() for l in open(sys.argv[1]))
              if w and w[0] in "RW" and not 0x300 <= int(w[1], 16) <= 0x383})
print(" ".join(bad))
PY
}
# The serial text of the module's stored identity.
stored_serial() { module_key identity | python3 -c 'import sys; b = bytes.fromhex(sys.stdin.read()); print(b[2:].decode())'; }

[ -n "$trap_library" ] || { echo "no libtalvane_porttrap.so under $prefix"; exit 1; }
xs_start_xvfb || exit 1

station="$work/station"
xs_prepare_station "$station" 166600 41
printf 'identity =\n' > "$station/module.state"
xs_start_trapped_station "$program" "$station" "$trap_library" || exit 1
xs_check "ready" "0000FF" "$(xs_window_colour)"

# --- A blank module: MODULE OK, its identity and the whole image in the emulated module ---
start=$(date +%s.%N)
xs_click_start
outcome=$(xs_wait_outcome "" 120)
end=$(date +%s.%N)
xs_check "blank module through the trap" "008000" "$outcome"
year=$(( $(date +%Y) - 1900 )); month=$(( 10#$(date +%m) - 1 ))
serial="DV12${year}${month}41"
xs_check "identity stored" "$serial" "$(stored_serial)"
xs_check "image byte for byte" "yes" "$(cmp -s "$station/firmware.bin" "$station/module.state.image" && echo yes)"
xs_check "counter" "42" "$(setting Counter)"
xs_check "ioperm range" "ioperm 0x300 0x84 1" "$(grep -m1 '^ioperm' "$station/trap.log")"
xs_check "no port outside 0x300-0x383" "" "$(ports_outside)"
accesses=$(grep -c '^[RW] ' "$station/trap.log")
python3 -c "import sys; a, s = int(sys.argv[1]), float(sys.argv[3]) - float(sys.argv[2]); print('port trap: %d trapped accesses for a 166600-byte module, %.2f s from click to outcome seen (%.1f us per access, screenshot polling included)' % (a, s, s * 1e6 / a))" "$accesses" "$start" "$end"

# --- No module: RESET NOK ---------------------------------------------------------------
printf 'present = no\n' > "$station/module.state"
: > "$station/trap.log"
xs_click_start
# The probe finds nothing at once: the red outcome may show before the first look.
sleep 1
outcome=$(xs_wait_outcome "" 60)
xs_check "no module through the trap" "FF0000" "$outcome"
xs_check "the probe's 15 reads and nothing else" "15 0" "$(grep -c '^R ' "$station/trap.log") $(grep -c '^W ' "$station/trap.log")"

# --- The module pulled in the middle of the download: UPDATE NOK ------------------------
printf 'identity =\nfault_remove = 600\n' > "$station/module.state"
rm -f "$station/module.state.image"
xs_click_start
outcome=$(xs_wait_outcome "FF0000" 120)
xs_check "module pulled mid-download" "FF0000" "$outcome"
xs_check "the pulled module got its identity" "${serial%41}42" "$(stored_serial)"
xs_check "no image in the pulled module" "no" "$(test -e "$station/module.state.image" && echo yes || echo no)"
xs_check "still no port outside 0x300-0x383" "" "$(ports_outside)"
xs_stop_station

# --- Without the trap's safety: a process holding CAP_SYS_RAWIO is refused -------------
if grep -q '^CapEff:.*' /proc/self/status && [ $(( 0x$(sed -n 's/^CapEff:\s*//p' /proc/self/status) >> 17 & 1 )) -eq 1 ]; then
  out=$(LD_PRELOAD="$trap_library" TALVANE_PORT_TRAP="$station/module.state" /bin/true 2>&1; echo "exit $?")
  xs_check "refused with CAP_SYS_RAWIO" "yes" "$(echo "$out" | grep -q 'refusing to run' && echo "$out" | grep -q 'exit 2' && echo yes)"
fi

xs_summary
