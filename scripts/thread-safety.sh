#!/usr/bin/env bash
# Compiles the service with clang 14's thread-safety analysis as errors, in build-tsa: every
# field a lock guards (GUARDED_BY) is touched only with that lock held, and every function that
# needs a lock held or free (REQUIRES, EXCLUDES) is called so. Compile only: nothing runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/apt-need.sh clang-14
# libstdc++ 12 offers std::source_location only to compilers with __builtin_source_location,
# which clang 14 lacks: the logger gets the fuzz build's stand-in.
cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
  -DACCRUAL_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-O0 -Wthread-safety -include $root/fuzz/common/source_location_clang14.h" \
  >/dev/null
cmake --build build-tsa -j"$(nproc)" --target accrual
echo "thread-safety: clean" >&2
