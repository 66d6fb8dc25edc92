#!/usr/bin/env bash
# Builds everything and runs every test, builds the Debian packages and checks
# them, then runs the trust suite. Installs missing Debian packages first.
# Usage: scripts/test.sh            (build dir: build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
build=build/test
# The front ends whose tests run here are required: deps.sh installed what they need.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHRESH_WARNINGS_AS_ERRORS=ON \
  -DTHRESH_BUILD_CLI=ON -DTHRESH_BUILD_PYTHON=ON -DTHRESH_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
scripts/package.sh
tests/consumers/debs.sh build/packages build/package/check
scripts/trust.sh
