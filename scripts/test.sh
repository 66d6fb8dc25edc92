#!/usr/bin/env bash
# Builds everything and runs every test: natively, under qemu as an x86-64 CPU
# without AVX, and cross-built for aarch64 under qemu; builds the Debian packages
# and checks them; then runs the trust suite. Installs missing Debian packages first.
# Usage: scripts/test.sh            (build dirs: build/test, build/aarch64, build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
build=build/test
# The front ends whose tests run here are required: deps.sh installed what they need.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHRESH_WARNINGS_AS_ERRORS=ON -DTHRESH_TEST_NO_AVX=ON \
  -DTHRESH_BUILD_CLI=ON -DTHRESH_BUILD_PYTHON=ON -DTHRESH_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs"
# A test that hangs (a kernel fault can corrupt the heap) fails after 10 minutes, not the whole run.
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 -LE westmere

# The same binaries on an x86-64 CPU without AVX: the library must pick scalar.
SECONDS=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" -L westmere
echo "test: no-AVX suite under qemu-x86_64 -cpu Westmere: ${SECONDS}s" >&2

# aarch64: cross-built library and C/C++ suite under qemu-aarch64, once per row
# (neon, scalar), and the no-FMA check on the Arm library.
SECONDS=0
arm=build/aarch64
cmake -S . -B "$arm" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTHRESH_WARNINGS_AS_ERRORS=ON -DTHRESH_BUILD_CLI=OFF \
  -DTHRESH_BUILD_PYTHON=OFF -DTHRESH_BUILD_GNURADIO=OFF -DTHRESH_BUILD_BENCHMARKS=OFF \
  -DTHRESH_BUILD_EXAMPLES=OFF -DTHRESH_INSTALL=OFF >/dev/null
cmake --build "$arm" -j"$jobs"
echo "test: aarch64 cross build: ${SECONDS}s" >&2
SECONDS=0
ctest --test-dir "$arm" --output-on-failure -j"$jobs" --timeout 600
echo "test: aarch64 suite under qemu-aarch64: ${SECONDS}s" >&2

# Debian packages: built, checked by lintian, and used by the consumer programs.
scripts/package.sh
tests/consumers/debs.sh build/packages build/package/check

scripts/trust.sh
