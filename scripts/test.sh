#!/usr/bin/env bash
# Builds everything and runs every test: first under the sanitizers (scripts/sanitize.sh), then
# the release build through CTest, then the Debian package made from it (scripts/package-check.sh).
# SANITIZE=0 leaves the sanitizer jobs out. The database tests
# get a throwaway PostgreSQL cluster for the whole run (scripts/with-postgres.sh), or the server
# that ACCRUAL_TEST_DATABASE_URI names.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/timing.sh
. scripts/timing.sh
timed deps bash scripts/deps.sh
if [[ -z ${ACCRUAL_TEST_DATABASE_URI:-} ]]; then
  exec bash scripts/with-postgres.sh bash scripts/test.sh "$@"
fi
# Lock contracts first: a compile, and the quickest failure.
timed thread-safety bash scripts/thread-safety.sh
if [[ ${SANITIZE:-1} != 0 ]]; then
  timed sanitize bash scripts/sanitize.sh all
fi
timed release-build bash scripts/build.sh
# As many tests at once as scripts/test-jobs.sh says.
timed release-ctest ctest --test-dir build --output-on-failure -j"$(bash scripts/test-jobs.sh)"
timed openapi-check bash scripts/openapi-check.sh build
# The Debian package from the same release build: linted, installed, run and removed.
timed package-check bash scripts/package-check.sh build
# Two instances behind nginx as deploy/ shows them: one stops while requests flow.
timed deploy-check bash scripts/deploy-check.sh build
