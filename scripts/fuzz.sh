#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang (address + undefined
# sanitizers) and runs each, seeded from its committed corpus.
#
#   scripts/fuzz.sh [seconds] [--jobs N] [--merge] [--coverage] [--only a,b]
#
#   seconds     run time of each target (default 60)
#   --jobs N    run N targets at a time (default 1; one per core is the most
#               that makes sense, since each target is one process)
#   --merge     afterwards minimise what was found into tests/fuzz/corpus/<name>
#               (libFuzzer -merge=1); files with names of their own (seeds,
#               crash reproducers) are always kept
#   --coverage  afterwards build the targets with clang's source coverage, replay
#               each committed corpus and print the line coverage of the
#               reader's own source files
#   --only      run only these targets (corpus names, comma separated)
#
# New interesting inputs go to build/fuzz/work/<name>; crashes are written to
# build/fuzz/ as crash-* files: copy a reproducer into tests/fuzz/corpus/<name>/
# so that the corpus test keeps it fixed. A table of the runs (target, seconds,
# inputs, corpus size, findings) is written to build/fuzz/summary.txt.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"

seconds=60
jobs=1
merge=0
coverage=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --merge) merge=1; shift ;;
    --coverage) coverage=1; shift ;;
    --only) only="$2"; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    [0-9]*) seconds="$1"; shift ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

vistrel_install_packages "${VISTREL_BUILD_PACKAGES[@]}" clang llvm libclang-rt-14-dev libgtest-dev

names=$(cd "$root/tests/fuzz" && ls fuzz_*.cpp 2>/dev/null | sed 's/^fuzz_//; s/\.cpp$//')
if [ -n "$only" ]; then
  names=$(echo "$only" | tr ',' '\n')
fi
[ -n "$names" ] || { echo "no fuzz targets"; exit 0; }
targets=$(for n in $names; do echo "fuzz_$n"; done)

# The source files that hold each reader, for the coverage figure.
reader_sources() {
  case "$1" in
    bundler) echo sfm/bundlerreader.cpp sfm/textscan.cpp ;;
    colmap) echo sfm/colmapreader.cpp sfm/textscan.cpp ;;
    nvm) echo sfm/nvmreader.cpp sfm/textscan.cpp ;;
    index) echo dataset/vistrelindexread.cpp dataset/cameraxml.cpp dataset/xmlvalues.cpp ;;
    obj) echo mesh/import_obj.cpp mesh/linereader.cpp ;;
    off) echo mesh/import_off.cpp mesh/linereader.cpp ;;
    ply) echo mesh/import_ply.cpp mesh/plylib.cpp ;;
    stl) echo mesh/import_stl.cpp ;;
    vmi) echo mesh/import_vmi.cpp ;;
    vtnindex) echo multires/vortan.cpp multires/vtninspect.cpp ;;
    vtnpatch) echo multires/patchcodec.cpp multires/rangecoder.h ;;
    *) echo "" ;;
  esac
}

configure_and_build() { # build dir, sanitizer, extra flags
  local dir="$1" sanitizer="$2" flags="$3"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DVISTREL_FUZZ=ON -DVISTREL_SANITIZER="$sanitizer" -DVISTREL_BUILD_BENCH=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$(vistrel_jobs)" --target $targets
}

build="$root/build/fuzz"
configure_and_build "$build" address ""

run_one() { # corpus name
  local name="$1" work="$build/work/$1" log="$build/logs/$1.log"
  mkdir -p "$work" "$build/logs" "$build/crashes/$name"
  echo "== fuzz_$name for ${seconds}s"
  local rc=0
  (cd "$build/crashes/$name" && "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      "$work" "$root/tests/fuzz/corpus/$name") >"$log" 2>&1 || rc=$?
  tail -n 3 "$log" | sed "s/^/   $name: /"
  return $rc
}

status=0
running=0
pids=()
for n in $names; do
  run_one "$n" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
for _ in $(seq "$running"); do wait -n || status=1; done

merge_one() { # corpus name: hand-named files stay, the rest is libFuzzer's choice
  local name="$1" corpus="$root/tests/fuzz/corpus/$1" fresh="$build/merged/$1"
  rm -rf "$fresh" && mkdir -p "$fresh"
  (cd "$build/crashes/$name" && "$build/tests/fuzz/fuzz_$name" -merge=1 -timeout=10 \
      -rss_limit_mb=4096 "$fresh" "$corpus" "$build/work/$name") >"$build/logs/$name.merge.log" 2>&1
  find "$corpus" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
  cp -n "$fresh"/* "$corpus"/ 2>/dev/null || true
}

{
  printf '%-9s %8s %11s %7s %9s\n' target seconds inputs corpus findings
  for n in $names; do
    [ "$merge" = 1 ] && merge_one "$n"
    log="$build/logs/$n.log"
    inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    findings=$(find "$build/crashes/$n" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' \
      -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
    printf '%-9s %8s %11s %7s %9s\n' "$n" "$seconds" "${inputs:-?}" \
      "$(find "$root/tests/fuzz/corpus/$n" -type f | wc -l)" "$findings"
  done
} | tee "$build/summary.txt"

if [ "$coverage" = 1 ]; then
  cov="$root/build/fuzz-coverage"
  configure_and_build "$cov" "" "-fprofile-instr-generate -fcoverage-mapping"
  printf '%-9s %s\n' target "line coverage of the reader's own source" | tee "$build/coverage.txt"
  for n in $names; do
    rm -f "$cov/$n".profraw "$cov/$n".profdata
    (cd "$cov" && LLVM_PROFILE_FILE="$cov/$n.profraw" "$cov/tests/fuzz/fuzz_$n" -runs=0 \
        "$root/tests/fuzz/corpus/$n") >"$cov/$n.log" 2>&1 || true
    llvm-profdata merge -sparse "$cov/$n.profraw" -o "$cov/$n.profdata"
    files=()
    for s in $(reader_sources "$n"); do files+=("$root/$s"); done
    line=$(llvm-cov report "$cov/tests/fuzz/fuzz_$n" -instr-profile="$cov/$n.profdata" \
      "${files[@]}" | awk '/^TOTAL/ {print $10, "(" $8 - $9, "of", $8, "lines)"}')
    printf '%-9s %s (%s)\n' "$n" "$line" "$(reader_sources "$n")" | tee -a "$build/coverage.txt"
  done
fi
exit $status
