#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when missing.
set -euo pipefail
# libjemalloc-dev: the service's allocator (see cmd/accrual/CMakeLists.txt).
# prometheus brings promtool, which lints the admin listener's scrape in the end-to-end tests, and
# the server that scrapes it there.
packages=(g++ make cmake libjemalloc-dev libboost1.81-dev libboost-stacktrace1.81-dev libgtest-dev libgmock-dev libbenchmark-dev libpq-dev postgresql-15 prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
