#!/usr/bin/env bash
# Fetches mesh files written by other programs, used by tests/mesh/real as
# data only: the Debian packages assimp-testmodels (PLY, STL, OBJ with MTL,
# OFF) and libcgal-demo (OFF, COFF, PLY, STL inside its data tarball). They
# are unpacked, never installed, into a cache folder:
#   <cache>/assimp-testmodels/usr/share/assimp/models/...
#   <cache>/libcgal-demo/data/meshes/...
# Only the data tarball of libcgal-demo is unpacked; the package's other
# tarballs are program sources, which the tests have no use for.
#
# Usage: scripts/fetch-test-meshes.sh [cache dir]   (default build/test-meshes)
# Does nothing when the cache is already complete.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/fetchdebs.sh"
packages=(assimp-testmodels libcgal-demo)

fetch_debs_begin fetch-test-meshes "${1:-$root/build/test-meshes}" "${packages[@]}"
echo "Fetched test meshes: ${packages[*]}"
assimp=$(fetch_deb assimp-testmodels)
cgal=$(fetch_deb libcgal-demo)
work=$fetch_work

dpkg-deb -x "$assimp" "$work/cache/assimp-testmodels" || fetch_fail "cannot unpack $assimp"
[ -d "$work/cache/assimp-testmodels/usr/share/assimp/models" ] ||
  fetch_fail "$assimp has no usr/share/assimp/models"

# The data tarball's place inside the package, as the package lists it.
data=$(dpkg-deb -c "$cgal" | awk '{print $NF}' | grep -E '/libcgal-dev/data\.tar\.[a-z0-9]+$' | head -n1)
[ -n "$data" ] || fetch_fail "$cgal holds no data tarball"
dpkg-deb -x "$cgal" "$work/unpacked" || fetch_fail "cannot unpack $cgal"
mkdir "$work/cache/libcgal-demo"
tar -xf "$work/unpacked/$data" -C "$work/cache/libcgal-demo" || fetch_fail "cannot unpack $data"
[ -d "$work/cache/libcgal-demo/data/meshes" ] || fetch_fail "$data has no data/meshes"

fetch_debs_finish "Test meshes" "$(basename "$assimp")" "$(basename "$cgal")"
