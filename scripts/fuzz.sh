#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined sanitizers) and
# runs each for the given number of seconds (default 60), seeded from its
# committed corpus. New interesting inputs go to build/fuzz/work/<target>;
# crashes are written to build/fuzz/ as crash-* files: copy a reproducer into
# tests/fuzz/corpus/<name>/ so that the corpus test keeps it fixed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
seconds="${1:-60}"

vistrel_install_packages "${VISTREL_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev libgtest-dev

build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVISTREL_FUZZ=ON -DVISTREL_SANITIZER=address -DVISTREL_BUILD_BENCH=OFF >/dev/null
targets=$(cd "$root/tests/fuzz" && ls fuzz_*.cpp 2>/dev/null | sed 's/\.cpp$//')
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
# shellcheck disable=SC2086
cmake --build "$build" -j "$(vistrel_jobs)" --target $targets

status=0
for t in $targets; do
  name=${t#fuzz_}
  work="$build/work/$name"
  mkdir -p "$work"
  echo "== $t for ${seconds}s"
  (cd "$build" && "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=4096 "$work" "$root/tests/fuzz/corpus/$name") || status=1
done
exit $status
