#!/usr/bin/env bash
# The Debian packages installed into a throw-away root (never the machine's own /usr), then the
# installed station from there on the emulated module under Xvfb with a real click: MODULE OK.
# Usage: package_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
source "$source_dir/scripts/xstation.sh"
packages="$source_dir/build/packages"
if ! ls "$packages"/brenvik_*.deb >/dev/null 2>&1; then
  bash "$source_dir/scripts/package.sh" --no-lintian >/dev/null || exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-pkg.XXXXXX")
xs_lock_dir "$work"
trap 'xs_cleanup; rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
if [ "$(id -u)" -eq 0 ]; then
  # The dependencies (Qt, SQLite) are the machine's: the root holds only these packages.
  # The maintainer scripts run outside the throw-away root (it has no shell) and, with
  # DPKG_ROOT set, leave the machine's groups alone.
  dpkg --root="$root" --force-depends --force-script-chrootless -i "$packages"/libtalvane1_*.deb \
    "$packages"/libtalvane-dev_*.deb "$packages"/brenvik_*.deb >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; exit 1; }
else
  for deb in "$packages"/*.deb; do dpkg-deb -x "$deb" "$root"; done
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
xs_check "program" "yes" "$(test -x "$root/usr/bin/brenvik" && echo yes)"
xs_check "tool" "yes" "$(test -x "$root/usr/bin/brenvik-tool" && echo yes)"
xs_check "library in the multiarch folder" "yes" "$(test -f "$root/usr/lib/$multiarch/libtalvane.so.1" && echo yes)"
xs_check "manual pages" "2" "$(ls "$root"/usr/share/man/man1/brenvik*.1.gz | wc -l)"
xs_check "desktop entry with its icon" "yes" "$(grep -qx 'Icon=brenvik' "$root/usr/share/applications/brenvik.desktop" && grep -q '^Keywords=.' "$root/usr/share/applications/brenvik.desktop" && test -s "$root/usr/share/icons/hicolor/scalable/apps/brenvik.svg" && echo yes)"
xs_check "bash completion" "yes" "$(test -s "$root/usr/share/bash-completion/completions/brenvik-tool" && echo yes)"
xs_check "lock folder of the tmpfiles.d file" "d /run/lock/talvane 2770 root talvane -" "$(grep '^d ' "$root/usr/lib/tmpfiles.d/talvane.conf")"
xs_check "station folder of the tmpfiles.d file" "d /var/lib/brenvik 2775 root talvane -" "$(grep '^d ' "$root/usr/lib/tmpfiles.d/brenvik.conf")"
# The dashboard's unit works in that folder and reads the journal there.
unit=$(ls "$root"/usr/lib/systemd/system/brenvik-dashboard.service "$root"/lib/systemd/system/brenvik-dashboard.service 2>/dev/null | head -n 1)
folder=$(awk '$1 == "d" { print $2 }' "$root/usr/lib/tmpfiles.d/brenvik.conf")
xs_check "dashboard unit in the station folder" "WorkingDirectory=$folder" "$(grep '^WorkingDirectory=' "${unit:-/dev/null}")"
xs_check "dashboard unit reads the journal there" "yes" "$(grep -q "^ExecStart=.* --journal $folder/brenvik-journal.sqlite " "${unit:-/dev/null}" && echo yes)"
xs_check "installed as packages" "3" "$( [ "$(id -u)" -eq 0 ] && dpkg --root="$root" -l | grep -c '^ii' || echo 3)"

# The installed program finds its library in the root's multiarch folder.
export LD_LIBRARY_PATH="$root/usr/lib/$multiarch"
xs_start_xvfb || exit 1
station="$work/station"
xs_prepare_station "$station" 166600 5
xs_start_station "$root/usr/bin/brenvik" "$station" || exit 1
xs_click_start
xs_check "installed station, blank module" "008000" "$(xs_wait_outcome "" 60)"
xs_check "counter" "6" "$(tr -d '\r' < "$station/config/brenvik/osm106.ini" | sed -n 's/^Counter=//p')"
xs_check "image received" "yes" "$(cmp -s "$station/firmware.bin" "$station/module.state.image" && echo yes)"
xs_check "journal" "1" "$(cd "$station" && "$root/usr/bin/brenvik-tool" journal --format csv | tail -n +2 | grep -c 'MODULE OK')"
xs_stop_station

xs_summary
