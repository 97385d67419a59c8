#!/usr/bin/env bash
# Builds the Debian packages libtalvane1, libtalvane-dev and brenvik from a release build
# ("package" preset, installed under /usr, Debian's hardening flags), then checks them with
# lintian: no error and no warning.
# Usage: scripts/package.sh [--no-lintian]     The packages land in build/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh >/dev/null

version=1.6.0
revision=1
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
maintainer="Brenvik production engineering <engineering@brenvik-stations.org>"
out="$root/build/packages"
stage="$root/build/package-stage"
rm -rf "$out" "$stage"
mkdir -p "$out" "$stage"

# Debian's build flags: hardening (stack protector, fortify, relro and now).
export CFLAGS="$(dpkg-buildflags --get CFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS)"
export CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now"
cmake --preset package -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build --preset package

# stage NAME COMPONENT: installs a component into the package's tree, stripped.
stage() {
  local dir="$stage/$1"
  DESTDIR="$dir" cmake --install build/package --component "$2" --strip >/dev/null
  # Debian wants library files without the executable bit.
  find "$dir" -name '*.so*' -type f -exec chmod 0644 {} +
}
# docs NAME: the copyright file and the Debian changelog of a package.
docs() {
  local doc="$stage/$1/usr/share/doc/$1"
  mkdir -p "$doc"
  install -m 0644 packaging/copyright "$doc/copyright"
  sed "s/^brenvik (/$1 (/" packaging/changelog | gzip -9n > "$doc/changelog.Debian.gz"
  chmod 0644 "$doc/changelog.Debian.gz"
  local overrides="$stage/$1/usr/share/lintian/overrides"
  mkdir -p "$overrides"
  sed "s/^PACKAGE:/$1:/" packaging/lintian-overrides > "$overrides/$1"
  chmod 0644 "$overrides/$1"
}
# control NAME SECTION DEPENDS SUMMARY DESCRIPTION [EXTRA FIELDS]: writes DEBIAN/control.
control() {
  local dir="$stage/$1"
  mkdir -p "$dir/DEBIAN"
  local size
  size=$(du -k -s --exclude=DEBIAN "$dir" | cut -f1)
  {
    echo "Package: $1"
    echo "Version: $version-$revision"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    [ -n "$3" ] && echo "Depends: $3"
    echo "Section: $2"
    echo "Priority: optional"
    [ -n "${6:-}" ] && printf '%s\n' "$6"
    echo "Homepage: https://brenvik-stations.org/"
    echo "Description: $4"
    printf '%s\n' "$5" | sed 's/^/ /'
  } > "$dir/DEBIAN/control"
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
     xargs -0 -r md5sum > DEBIAN/md5sums)
  chmod 0644 "$dir/DEBIAN/control" "$dir/DEBIAN/md5sums"
}
# shlibdeps FILE...: the Depends of these binaries, from the shared libraries they use.
shlibdeps() {
  local work
  work=$(mktemp -d)
  mkdir -p "$work/debian"
  printf 'Source: brenvik\n\nPackage: brenvik\nArchitecture: any\n' > "$work/debian/control"
  printf 'libtalvane 1 libtalvane1 (>= %s)\n' "$version" > "$work/debian/shlibs.local"
  (cd "$work" && dpkg-shlibdeps -O -l"$stage/libtalvane1/usr/lib/$multiarch" "$@" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p' | sed 's/libtalvane1 ([^)]*)\(, \)\?//; s/, $//'
  rm -rf "$work"
}

# libtalvane1: the shared library.
stage libtalvane1 lib
docs libtalvane1
mkdir -p "$stage/libtalvane1/DEBIAN"
echo "libtalvane 1 libtalvane1 (>= $version)" > "$stage/libtalvane1/DEBIAN/shlibs"
echo "activate-noawait ldconfig" > "$stage/libtalvane1/DEBIAN/triggers"
chmod 0644 "$stage/libtalvane1/DEBIAN/shlibs" "$stage/libtalvane1/DEBIAN/triggers"
control libtalvane1 libs "$(shlibdeps "$stage/libtalvane1/usr/lib/$multiarch/libtalvane.so.$version")" \
  "driver of the common-interface adapter card" \
"Talvane drives the ISA adapter card through which a customization station
talks to DVB Common Interface conditional-access modules: it finds the card at
one of five base ports, resets the module, agrees the buffer size and carries
out request-reply exchanges with bounded retries.
.
The library also holds an emulated card and module, selected with the
environment variable TALVANE_ADAPTER=emulator:PATH, for demonstrations and
tests without the hardware." "Multi-Arch: same"

# libtalvane-dev: the header, the development link and the port trap.
stage libtalvane-dev dev
docs libtalvane-dev
control libtalvane-dev libdevel "libtalvane1 (= $version-$revision), $(shlibdeps "$stage/libtalvane-dev/usr/lib/$multiarch/talvane/libtalvane_porttrap.so")" \
  "driver of the common-interface adapter card - development files" \
"Talvane drives the ISA adapter card of a customization station for DVB
Common Interface modules. This package holds its header Talvane.h and the
link to build programs against it.
.
It also holds the port trap libtalvane_porttrap.so: preloaded into a program
that uses the hardware backend, it carries the program's port instructions
out on the emulated adapter card, so that a station can be rehearsed on any
x86-64 machine without a card and without the right to real ports." "Multi-Arch: same"

# brenvik: the station, the engineer's tool, the desktop entry, the manual pages and guides.
stage brenvik station
docs brenvik
man="$stage/brenvik/usr/share/man/man1"
mkdir -p "$man"
for page in brenvik brenvik-tool; do
  scdoc < "docs/man/$page.1.scd" | gzip -9n > "$man/$page.1.gz"
  chmod 0644 "$man/$page.1.gz"
done
install -m 0644 docs/operator-guide.md docs/engineer-guide.md "$stage/brenvik/usr/share/doc/brenvik/"
# The adapter lock folder /run/lock/talvane (root and the group talvane, which the station's
# users join), made at every boot by systemd-tmpfiles and at installation by the postinst.
install -D -m 0644 packaging/talvane-tmpfiles.conf "$stage/brenvik/usr/lib/tmpfiles.d/talvane.conf"
install -D -m 0755 packaging/brenvik.postinst "$stage/brenvik/DEBIAN/postinst"
control brenvik electronics "adduser, libtalvane1 (= $version-$revision), $(shlibdeps "$stage/brenvik/usr/bin/brenvik" "$stage/brenvik/usr/bin/brenvik-tool")" \
  "customization station for common-interface modules" \
"Brenvik customizes DVB Common Interface conditional-access modules one at a
time on a production line: the operator inserts a module and presses START;
the station resets it, gives it a serial identity from a counter, logs it in
the monthly production report, downloads the firmware image block by block
with progress lamps, and shows MODULE OK or the stage that failed.
.
Every run is also recorded in a production journal (SQLite). The engineer's
command-line tool brenvik-tool sets up, checks, probes and audits stations,
and shows the yield and cycle time per hour, day or month."

for p in libtalvane1 libtalvane-dev brenvik; do
  find "$stage/$p" -type d -exec chmod 0755 {} +
  dpkg-deb --root-owner-group -Zxz --build "$stage/$p" "$out/${p}_${version}-${revision}_${arch}.deb" >/dev/null
done
ls -1 "$out"

if [ "${1:-}" != "--no-lintian" ]; then
  # No error, no warning; the overrides in packaging/lintian-overrides say why each is one.
  # (With --show-overrides lintian would count the overridden tags as failures.)
  lintian --fail-on error,warning "$out"/*.deb
  echo "lintian: no error, no warning; overridden, with the reason in each package:"
  sed -n 's/^PACKAGE: /  /p' packaging/lintian-overrides
fi
