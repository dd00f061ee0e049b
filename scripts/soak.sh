#!/usr/bin/env bash
# Builds the release binary and the soak tool, then runs the soak against the binary on a free
# loopback port for the given number of seconds of mixed load (default 60; the run for the record
# is 600). Further arguments go to the tool (--rate, --workers, --idle, --max-requests, --seed).
#   scripts/soak.sh [seconds] [options...]
# SOAK_BUILD names another release build folder than build/ (it is configured when missing). The
# service's standard error is kept in <build folder>/soak-stderr.log. Exits non-zero when a check
# fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
(($#)) && shift
build=${SOAK_BUILD:-build}

if [[ $build == build ]]; then
  bash scripts/build.sh accrual soak
else
  bash scripts/deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DACCRUAL_BUILD_TOOLS=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target accrual soak
fi

exec "$build/tools/soak/soak" --binary "$build/accrual" --seconds "$seconds" \
  --stderr "$build/soak-stderr.log" "$@"
