#!/usr/bin/env bash
# Builds the Debian package accrual_<version>_amd64.deb from the release build in the given
# folder (build/ by default, configured there if need be) and prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
bash scripts/deps.sh
# dpkg-shlibdeps finds the library packages the binary depends on.
bash scripts/apt-need.sh dpkg-dev
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j"$(nproc)" --target accrual accrual_package_files >&2
rm -rf "$dir/package"
cpack --config "$dir/CPackConfig.cmake" -B "$dir/package" >&2
debs=("$dir"/package/accrual_*_amd64.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || {
  echo "package.sh: expected one accrual_*_amd64.deb in $dir/package" >&2
  exit 1
}
realpath "${debs[0]}"
