#!/usr/bin/env bash
# Builds the release binary build/accrual and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh accrual
exec ./build/accrual "$@"
