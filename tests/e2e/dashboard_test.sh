#!/usr/bin/env bash
# The dashboard in a real browser: a gang of two emulated slots, "brenvik-tool serve" on a
# kernel-chosen port, headless Chromium driven by Selenium (Debian's own /usr/bin/python3).
# START in slot 1: the tile shows WORKING with a moving bar, then MODULE OK and the new serial
# within 1 s of the window; the module page finds it; a module whose identity is markup shows
# it as text and runs nothing; the API says what the pages say.
# Usage: dashboard_test.sh PREFIX   (PREFIX holds bin/brenvik, bin/brenvik-tool, lib/, share/)
# BRENVIK_SCREENSHOTS=DIR also keeps the floor's and a module page's screenshots in DIR.
set -uo pipefail
prefix=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for need in /usr/bin/chromium /usr/bin/chromedriver; do
  if [ ! -x "$need" ]; then
    echo "SKIP: $need is missing (apt-get install chromium chromium-driver python3-selenium)"
    exit 77
  fi
done
if ! /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
  echo "SKIP: python3-selenium is missing (apt-get install python3-selenium)"
  exit 77
fi
source "$here/../../scripts/xstation.sh"
tool="$prefix/bin/brenvik-tool"
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-dashboard.XXXXXX")
xs_lock_dir "$work"
station="$work/station"
serve_pid=""
trap '[ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null; (cd "$station" 2>/dev/null && "$tool" gang stop >/dev/null 2>&1); xs_cleanup; rm -rf "$work"' EXIT

XS_SCREEN=1800x800 xs_start_xvfb || exit 1
# 41 blocks of 100 ms each: a download of about four seconds.
xs_prepare_station "$station" $((40 * 119)) 100
printf 'identity =\nclock = real\nblock_ms = 100\n' > "$station/slot1.state"
# Slot 2's module holds an identity that is markup.
hostile='<img src=x onerror=alert(1)>'
hex=$(printf '%s' "$hostile" | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
printf 'identity = 01 %02x %s\nclock = virtual\n' "${#hostile}" "$hex" > "$station/slot2.state"
export XDG_CONFIG_HOME="$station/config"
cd "$station" || exit 1
"$tool" gang start "emulator:$station/slot1.state" "emulator:$station/slot2.state" \
  --program "$prefix/bin/brenvik" > "$work/gang.out" || { cat "$work/gang.out"; exit 1; }
windows=()
for s in 1 2; do
  if ! xs_wait 20 xdotool search --name "slot $s "; then
    echo "the window of slot $s did not appear"; cat "$station"/brenvik-slot-*.log; exit 1
  fi
  windows+=("$(xdotool search --name "slot $s " | head -n 1)")
done
# The journal holds the start-ups; a first run in each slot makes its tile.
xs_wait 20 test -e "$station/brenvik-journal.sqlite" || { echo "no journal"; exit 1; }

"$tool" serve --port 0 > "$work/serve.out" 2> "$work/serve.err" &
serve_pid=$!
xs_wait 20 grep -q '^listening on http://127.0.0.1:[0-9]*/$' "$work/serve.out" || {
  echo "serve did not say its port"; cat "$work/serve.out" "$work/serve.err"; exit 1; }
url=$(head -n 1 "$work/serve.out" | sed 's/^listening on //')
echo "dashboard at $url"

/usr/bin/python3 "$here/dashboard_browser.py" --url "$url" --station "$station" \
  --slot1 "${windows[0]}" --slot2 "${windows[1]}" --shots "${BRENVIK_SCREENSHOTS:-$work/shots}" \
  --tool "$tool"
status=$?
if [ "$status" -ne 0 ]; then
  echo "--- serve"; cat "$work/serve.err"
fi
exit "$status"
