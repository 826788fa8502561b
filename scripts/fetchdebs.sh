# Downloading Debian packages as test data: they are fetched with
# `apt-get download` and unpacked, never installed, into a cache folder that
# is filled in a temporary folder beside it and moved into place whole.
# Sourced by the fetch-test-*.sh scripts.
#
# fetch_debs_begin NAME CACHE PACKAGE... : exits the script with 0 when CACHE
#   is already complete. Otherwise downloads the packages and sets
#   fetch_cache (CACHE made absolute), fetch_work (the temporary folder, with
#   the .deb files in $fetch_work/debs, an empty $fetch_work/unpacked for
#   scratch and $fetch_work/cache to fill), removed when the script exits.
# fetch_debs_finish LABEL STAMP... : marks the cache complete (the stamps,
#   one a line) and moves it into place.
# fetch_fail MESSAGE : the script's error, on stderr, and exit 1.

fetch_fail() {
  echo "$fetch_name: $*" >&2
  exit 1
}

fetch_debs_begin() {
  fetch_name=$1
  local cache=$2
  shift 2
  # Written last, so a cache left half-filled by an interrupted run is redone.
  [ -f "$cache/.complete" ] && exit 0

  if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    fetch_fail "apt-get and dpkg-deb are needed to fetch $*"
  fi
  # apt-get download needs the package lists; only root can fetch them.
  if ! apt-cache show "$@" >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
      DEBIAN_FRONTEND=noninteractive apt-get update -qq ||
        fetch_fail "apt-get update failed; cannot look up $*"
    fi
    apt-cache show "$@" >/dev/null 2>&1 ||
      fetch_fail "the package lists do not have $* (run 'apt-get update' as root)"
  fi

  mkdir -p "$(dirname "$cache")"
  fetch_cache=$(cd "$(dirname "$cache")" && pwd)/$(basename "$cache")
  fetch_work=$(mktemp -d "$fetch_cache.partial.XXXXXX")
  trap 'rm -rf "$fetch_work"' EXIT
  mkdir "$fetch_work/debs" "$fetch_work/unpacked" "$fetch_work/cache"
  # As root, apt hands the download to its unprivileged user, which must be
  # able to reach and write the folder.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chmod 755 "$fetch_work"
    chown _apt "$fetch_work/debs"
  fi
  (cd "$fetch_work/debs" && apt-get download -q "$@") || fetch_fail "apt-get download $* failed"
}

# fetch_deb PACKAGE : the downloaded .deb of PACKAGE (fails when there is none).
fetch_deb() {
  local debs=("$fetch_work/debs/$1"_*.deb)
  [ -f "${debs[0]}" ] || fetch_fail "apt-get download left no .deb for $1"
  echo "${debs[0]}"
}

fetch_debs_finish() {
  local label=$1
  shift
  printf '%s\n' "$@" >"$fetch_work/cache/.complete"
  rm -rf "$fetch_cache"
  mv "$fetch_work/cache" "$fetch_cache"
  echo "$label in $fetch_cache"
}
