#!/usr/bin/env bash
# Fetches photo files written by other programs, used by tests/photos as data
# only: the Debian package allegro5-doc ships a DXT1-compressed DDS file with
# the uncompressed picture it was made from. The package is downloaded and
# unpacked, never installed, into a cache folder; only the two files are kept:
#   <cache>/mysha_dxt1.dds
#   <cache>/mysha.tga
#
# Usage: scripts/fetch-test-photos.sh [cache dir]   (default build/test-photos)
# Does nothing when the cache is already complete.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${1:-$root/build/test-photos}"
package=allegro5-doc
files=(mysha_dxt1.dds mysha.tga)

fail() {
  echo "fetch-test-photos: $*" >&2
  exit 1
}

# Written last, so a cache left half-filled by an interrupted run is redone.
[ -f "$cache/.complete" ] && exit 0

if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
  fail "apt-get and dpkg-deb are needed to fetch $package"
fi

# apt-get download needs the package lists; only root can fetch them.
if ! apt-cache show "$package" >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq ||
      fail "apt-get update failed; cannot look up $package"
  fi
  apt-cache show "$package" >/dev/null 2>&1 ||
    fail "the package lists do not have $package (run 'apt-get update' as root)"
fi

mkdir -p "$(dirname "$cache")"
cache=$(cd "$(dirname "$cache")" && pwd)/$(basename "$cache")
# Everything is unpacked beside the cache and moved into place at the end.
work=$(mktemp -d "$cache.partial.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/debs" "$work/unpacked" "$work/cache"
# As root, apt hands the download to its unprivileged user, which must be able
# to reach and write the folder.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chmod 755 "$work"
  chown _apt "$work/debs"
fi

echo "Fetching test photos: $package"
(cd "$work/debs" && apt-get download -q "$package") || fail "apt-get download $package failed"
debs=("$work/debs"/"$package"_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "apt-get download left no .deb for $package"
dpkg-deb -x "$deb" "$work/unpacked" || fail "cannot unpack $deb"

for f in "${files[@]}"; do
  found=$(find "$work/unpacked" -type f -name "$f" | head -n1)
  [ -n "$found" ] || fail "$deb has no $f"
  cp "$found" "$work/cache/$f"
done

basename "$deb" >"$work/cache/.complete"
rm -rf "$cache"
mv "$work/cache" "$cache"
echo "Test photos in $cache"
