#!/usr/bin/env bash
# The soak: the viewer used for a while (default 600 s) through 2,000 photos
# and a streamed 2-million-triangle model served by nginx. First in a plain
# Release build, where resident memory is sampled every second and held to
# the budgets and checked for growth; then the same flight in an
# AddressSanitizer build, where LeakSanitizer checks for leaks at exit.
#   scripts/soak.sh [seconds]
# The curves go to soak-memory.csv in build/soak-release/tests/app/viewer
# and build/soak-asan/tests/app/viewer (second, resident bytes, the four
# caches, the allocator's figures).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
seconds="${1:-600}"

vistrel_install_packages "${VISTREL_BUILD_PACKAGES[@]}" "${VISTREL_TEST_PACKAGES[@]}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

xvfb=""
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
  [ -s "$displayfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
fi
export QT_QPA_PLATFORM=xcb

release="$root/build/soak-release"
asan="$root/build/soak-asan"
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_WERROR=ON \
  -DVISTREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISTREL_WERROR=ON \
  -DVISTREL_SANITIZER=address -DVISTREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$release" -j "$(vistrel_jobs)" --target soak_tests
cmake --build "$asan" -j "$(vistrel_jobs)" --target soak_tests
# Both runs stream the same model, built by the first (build/soak-model).

status=0
echo "== $seconds s in the Release build: memory"
(cd "$release/tests/app/viewer" && VISTREL_SOAK_SECONDS="$seconds" ./soak_tests) || status=1
echo "== $seconds s in the AddressSanitizer build: leaks"
(cd "$asan/tests/app/viewer" &&
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" VISTREL_SOAK_SECONDS="$seconds" ./soak_tests) ||
  status=1
exit $status
