#!/usr/bin/env bash
# Reopens datasets while they stream, many times, under AddressSanitizer and
# then ThreadSanitizer: the demo, the streamed demo and a thousand-photo
# dataset in turn, over http from nginx through a proxy with latency.
#   scripts/reopen.sh [rounds]     (default 100; the normal test run does 10)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
rounds="${1:-100}"

vistrel_install_packages "${VISTREL_BUILD_PACKAGES[@]}" "${VISTREL_TEST_PACKAGES[@]}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:97
  Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  sleep 1
fi
export QT_QPA_PLATFORM=xcb

status=0
for sanitizer in address thread; do
  build="$root/build/reopen-$sanitizer"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISTREL_WERROR=ON \
    -DVISTREL_SANITIZER="$sanitizer" -DVISTREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$(vistrel_jobs)" --target reopen_tests
  echo "== $rounds rounds under the $sanitizer sanitizer"
  (cd "$build/tests/app/viewer" &&
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    VISTREL_REOPEN_ROUNDS="$rounds" ./reopen_tests) || status=1
done
exit $status
