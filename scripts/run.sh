#!/usr/bin/env bash
# Installs what is missing, builds Release and opens a dataset (the bundled
# demo in examples/demo when no argument is given).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"

vistrel_install_packages "${VISTREL_BUILD_PACKAGES[@]}"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVISTREL_BUILD_TESTS=OFF -DVISTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(vistrel_jobs)"

dataset="${1:-$root/examples/demo/demo.vsx}"
exec "$build/app/vistrel" "$dataset"
