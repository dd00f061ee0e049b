#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them; any report fails the run.
#   scripts/sanitize.sh [asan|tsan|all]
# asan: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan.
# tsan: the server, rule store, registry, queue and calculator tests, the database layer's
#       (sessions, pool, group commit), the database rule store's and order registry's, and the
#       database end-to-end suite (tests/e2e/database) against the service built with it, all on
#       the test database, under ThreadSanitizer, in build-tsan.
# The database tests get a throwaway PostgreSQL cluster (scripts/with-postgres.sh), or the server
# that ACCRUAL_TEST_DATABASE_URI names.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/timing.sh
. scripts/timing.sh
bash scripts/deps.sh
if [[ -z ${ACCRUAL_TEST_DATABASE_URI:-} ]]; then
  exec bash scripts/with-postgres.sh bash scripts/sanitize.sh "$@"
fi
which=${1:-all}
jobs=$(nproc)

# Line tables (-g1) instead of full debug information: the reports still name every frame's file
# and line, inlined ones too, and the builds take a quarter less time.
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DACCRUAL_BUILD_BENCH=OFF -DACCRUAL_BUILD_TOOLS=OFF)
# AddressSanitizer at -O1, the level its documentation suggests, while the release suite still
# runs the fully optimised build: on 2 cores the ASan build takes 212 s instead of 299 s, its
# suite some 10 s more. ThreadSanitizer stays at -O2, where its database end-to-end tests and
# their deadlines were checked.
asan_opt="-O1 -g1 -DNDEBUG"
tsan_opt="-O2 -g1 -DNDEBUG"
# g++ 12 warns of uninitialised reads inside Boost headers once sanitizers change its inlining,
# and under ThreadSanitizer of the fences in Asio's handler dispatch, which it cannot model (Asio
# orders those handlers through its own mutexes as well). Under AddressSanitizer it also takes a
# coroutine frame's sized delete for a mismatch with its allocation; ASan itself checks every
# delete against its allocation as the tests run, and the release build keeps the warning.
quiet="-Wno-maybe-uninitialized -Wno-mismatched-new-delete"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if [[ $which == asan || $which == all ]]; then
  cmake -S . -B build-asan "${common[@]}" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$asan_opt" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer $quiet" \
    >/dev/null
  timed asan-build cmake --build build-asan -j"$jobs"
  # As many tests at once as scripts/test-jobs.sh says.
  # The tests that take the database away run alone (RUN_SERIAL) whatever the number.
  # The accept-failure test caps the service at 64 open files; UBSan's type check then finds no
  # descriptor to read the process's memory map with and reports a false error. That test runs in
  # the release suite instead.
  timed asan-ctest ctest --test-dir build-asan --output-on-failure -j"$(bash scripts/test-jobs.sh)" \
    -E 'AcceptFailuresAreReportedAndRetried'
fi

if [[ $which == tsan || $which == all ]]; then
  # e2e_database_test starts build-tsan/accrual, which its harness names at build time: the
  # service runs under ThreadSanitizer too, and a report in it fails the test that started it.
  tsan_targets=(httpserver_test inmemory_test orders_test app_test pg_test postgres_test
    e2e_database_test)
  cmake -S . -B build-tsan "${common[@]}" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$tsan_opt" \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer $quiet -Wno-tsan" >/dev/null
  timed tsan-build cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
  # Run directly: CTest would also list the tests of the targets not built here.
  for t in "${tsan_targets[@]}"; do
    exe=$(find build-tsan/tests -type f -name "$t" -perm -u+x -print -quit)
    [[ -n $exe ]] || { echo "no $t in build-tsan" >&2; exit 1; }
    timed "tsan-$t" "$exe" --gtest_brief=1
  done
fi
