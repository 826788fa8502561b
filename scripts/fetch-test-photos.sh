#!/usr/bin/env bash
# Fetches photo files written by other programs, used by tests/photos as data
# only: the Debian package allegro5-doc ships a DXT1-compressed DDS file with
# the uncompressed picture it was made from. Only the two files are kept:
#   <cache>/mysha_dxt1.dds
#   <cache>/mysha.tga
#
# Usage: scripts/fetch-test-photos.sh [cache dir]   (default build/test-photos)
# Does nothing when the cache is already complete.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/fetchdebs.sh"
package=allegro5-doc
files=(mysha_dxt1.dds mysha.tga)

fetch_debs_begin fetch-test-photos "${1:-$root/build/test-photos}" "$package"
echo "Fetched test photos: $package"
deb=$(fetch_deb "$package")
dpkg-deb -x "$deb" "$fetch_work/unpacked" || fetch_fail "cannot unpack $deb"
for f in "${files[@]}"; do
  found=$(find "$fetch_work/unpacked" -type f -name "$f" | head -n1)
  [ -n "$found" ] || fetch_fail "$deb has no $f"
  cp "$found" "$fetch_work/cache/$f"
done
fetch_debs_finish "Test photos" "$(basename "$deb")"
