#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those that are missing.
# Usage: scripts/deps.sh [build|package|test|all]   (default: test)
set -euo pipefail

build=(cmake g++ make pkg-config libomp-dev libcli11-dev nlohmann-json3-dev)
package=("${build[@]}" python3-dev python3-numpy pybind11-dev dpkg-dev file)
test=("${package[@]}" lintian clang libgtest-dev libbenchmark-dev valgrind python3-pytest libclang-rt-14-dev binutils clang-14 libomp-14-dev googletest
      python3-dask python3-distributed python3-matplotlib python3-jsonschema gnuradio-dev libvolk2-dev
      qemu-user g++-aarch64-linux-gnu binutils-aarch64-linux-gnu libc6-dev-arm64-cross libgomp1-arm64-cross)
all=("${test[@]}")

case "${1:-test}" in
  build) want=("${build[@]}") ;;
  package) want=("${package[@]}") ;;
  test) want=("${test[@]}") ;;
  all) want=("${all[@]}") ;;
  *) echo "usage: $0 [build|package|test|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
