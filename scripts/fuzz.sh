#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 and libFuzzer, then runs one or all of
# them for the given number of seconds each:
#   scripts/fuzz.sh [decoders|request|cli|rules_store|all] [seconds]
# Inputs found along the way are kept in $FUZZ_WORK (default build-fuzz/corpus,
# outside git) and grow across runs; the seeds come from fuzz/<target>/seeds and
# fuzz/<target>/regressions. A crashing input is written to build-fuzz/crashes.
set -euo pipefail

target=${1:-all}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
work=${FUZZ_WORK:-$build/corpus}
all=(decoders request cli rules_store)

if [[ $target == all ]]; then
  targets=("${all[@]}")
elif [[ " ${all[*]} " == *" $target "* ]]; then
  targets=("$target")
else
  echo "usage: $0 [${all[*]// /|}|all] [seconds]" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DACCRUAL_BUILD_TESTS=OFF -DACCRUAL_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/crashes"
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  seeds=("$root/fuzz/$t/seeds")
  [[ -d $root/fuzz/$t/regressions ]] && seeds+=("$root/fuzz/$t/regressions")
  echo "== fuzzing $t for ${seconds}s"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t-" "$work/$t" "${seeds[@]}"
done
