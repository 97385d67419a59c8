#!/usr/bin/env bash
# Builds the Debian packages libtalvane1, libtalvane-dev and brenvik (with their -dbgsym
# packages) from debian/ with debhelper, on a copy of the tree so that dpkg-buildpackage's output
# stays inside build/, then checks them with lintian: no error and no warning.
# Usage: scripts/package.sh [--no-lintian]     The packages land in build/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh >/dev/null

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
out="$root/build/packages"
work="$root/build/debian-source"
rm -rf "$out" "$work"
mkdir -p "$out" "$work/brenvik-$upstream"

# The source without its builds and its history.
tar -C "$root" --exclude=./build --exclude=./.git --exclude=./debian/build -cf - . |
  tar -C "$work/brenvik-$upstream" -xf -
(cd "$work/brenvik-$upstream" && dpkg-buildpackage -b -us -uc -j"$(nproc)" >"$work/build.log" 2>&1) || {
  tail -n 60 "$work/build.log"
  echo "package: dpkg-buildpackage failed; the whole log is $work/build.log"
  exit 1
}
mv "$work"/*.deb "$out"/
cp "$work"/*.changes "$work"/*.buildinfo "$out"/
ls -1 "$out"

if [ "${1:-}" != "--no-lintian" ]; then
  # No error, no warning; the overrides in debian/*.lintian-overrides say why each is one.
  # (With --show-overrides lintian would count the overridden tags as failures.)
  lintian --fail-on error,warning "$out"/*.changes
  echo "lintian: no error, no warning"
fi
