#!/usr/bin/env bash
# Fetches mesh files written by other programs, used by tests/meshio_real as
# data only: the Debian packages assimp-testmodels (PLY, STL, OBJ with MTL,
# OFF) and libcgal-demo (OFF, COFF, PLY, STL inside its data tarball). They
# are downloaded and unpacked, never installed, into a cache folder:
#   <cache>/assimp-testmodels/usr/share/assimp/models/...
#   <cache>/libcgal-demo/data/meshes/...
# Only the data tarball of libcgal-demo is unpacked; the package's other
# tarballs are program sources, which the tests have no use for.
#
# Usage: scripts/fetch-test-meshes.sh [cache dir]   (default build/test-meshes)
# Does nothing when the cache is already complete.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${1:-$root/build/test-meshes}"
packages=(assimp-testmodels libcgal-demo)

fail() {
  echo "fetch-test-meshes: $*" >&2
  exit 1
}

# Written last, so a cache left half-filled by an interrupted run is redone.
[ -f "$cache/.complete" ] && exit 0

if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
  fail "apt-get and dpkg-deb are needed to fetch ${packages[*]}"
fi

# apt-get download needs the package lists; only root can fetch them.
if ! apt-cache show "${packages[@]}" >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq ||
      fail "apt-get update failed; cannot look up ${packages[*]}"
  fi
  apt-cache show "${packages[@]}" >/dev/null 2>&1 ||
    fail "the package lists do not have ${packages[*]} (run 'apt-get update' as root)"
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

echo "Fetching test meshes: ${packages[*]}"
(cd "$work/debs" && apt-get download -q "${packages[@]}") ||
  fail "apt-get download ${packages[*]} failed"

assimp_debs=("$work/debs"/assimp-testmodels_*.deb)
cgal_debs=("$work/debs"/libcgal-demo_*.deb)
assimp=${assimp_debs[0]}
cgal=${cgal_debs[0]}
if [ ! -f "$assimp" ] || [ ! -f "$cgal" ]; then
  fail "apt-get download left no .deb for ${packages[*]}"
fi

dpkg-deb -x "$assimp" "$work/cache/assimp-testmodels" || fail "cannot unpack $assimp"
[ -d "$work/cache/assimp-testmodels/usr/share/assimp/models" ] ||
  fail "$assimp has no usr/share/assimp/models"

# The data tarball's place inside the package, as the package lists it.
data=$(dpkg-deb -c "$cgal" | awk '{print $NF}' | grep -E '/libcgal-dev/data\.tar\.[a-z0-9]+$' | head -n1)
[ -n "$data" ] || fail "$cgal holds no data tarball"
dpkg-deb -x "$cgal" "$work/unpacked" || fail "cannot unpack $cgal"
mkdir "$work/cache/libcgal-demo"
tar -xf "$work/unpacked/$data" -C "$work/cache/libcgal-demo" || fail "cannot unpack $data"
[ -d "$work/cache/libcgal-demo/data/meshes" ] || fail "$data has no data/meshes"

basename -a "$assimp" "$cgal" >"$work/cache/.complete"
rm -rf "$cache"
mv "$work/cache" "$cache"
echo "Test meshes in $cache"
