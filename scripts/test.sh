#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a Debug build with
# warnings as errors, then the tests that read untrusted input again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of threaded
# code again under ThreadSanitizer. Starts Xvfb when there is
# no display; tests that need HTTP start their own nginx.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"

vistrel_install_packages "${VISTREL_BUILD_PACKAGES[@]}" "${VISTREL_TEST_PACKAGES[@]}"
jobs=$(vistrel_jobs)

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
  [ -s "$displayfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
fi
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}"

# ccache, when the machine has it, makes the three builds below cheap to repeat.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

debug="$root/build/test-debug"
cmake -S "$root" -B "$debug" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISTREL_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$debug" -j "$jobs"
# Meshes written by other programs, for the importers' real-file tests.
export VISTREL_TEST_MESHES="$root/build/test-meshes"
"$root/scripts/fetch-test-meshes.sh" "$VISTREL_TEST_MESHES"
# Photos written by other programs (a DXT1 DDS and its source picture).
export VISTREL_TEST_PHOTOS="$root/build/test-photos"
"$root/scripts/fetch-test-photos.sh" "$VISTREL_TEST_PHOTOS"
(cd "$debug" && ctest --output-on-failure -j "$jobs")

# The Debian package builds, and declares what the programs need.
rm -f "$debug"/vistrel_*.deb
(cd "$debug" && cpack -G DEB >/dev/null)
deb=$(ls "$debug"/vistrel_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for need in libqt6widgets6 libglew2.2 qt6-qpa-plugins; do
  case "$depends" in
    *"$need"*) ;;
    *) echo "$deb does not depend on $need: $depends" >&2; exit 1 ;;
  esac
done
echo "Debian package: $deb"

asan="$root/build/test-asan"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISTREL_WERROR=ON \
  -DVISTREL_SANITIZER=address -DVISTREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$asan" -j "$jobs" --target sanitize-tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
(cd "$asan" && ctest --output-on-failure -j "$jobs" -L sanitize --no-tests=ignore)

tsan="$root/build/test-tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISTREL_WERROR=ON \
  -DVISTREL_SANITIZER=thread -DVISTREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$tsan" -j "$jobs" --target tsan-tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
(cd "$tsan" && ctest --output-on-failure -j "$jobs" -L tsan --no-tests=ignore)

# The libFuzzer targets build with clang exactly as scripts/fuzz.sh builds
# them, so that fuzzing cannot break unnoticed; the corpus tests above
# already replay their inputs.
fuzz="$root/build/test-fuzz"
cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVISTREL_FUZZ=ON -DVISTREL_SANITIZER=address -DVISTREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fuzz_targets=$(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$fuzz" -j "$jobs" --target $fuzz_targets

echo "All tests passed."
