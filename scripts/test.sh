#!/usr/bin/env bash
# Builds everything and runs every test: first under the sanitizers (scripts/sanitize.sh), then
# the release build through CTest. SANITIZE=0 leaves the sanitizer jobs out.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${SANITIZE:-1} != 0 ]]; then
  bash scripts/sanitize.sh all
fi
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)"
