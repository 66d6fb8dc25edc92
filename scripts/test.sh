#!/usr/bin/env bash
# Builds everything and runs every test. Installs missing Debian packages first.
# Usage: scripts/test.sh            (build dir: build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHRESH_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
scripts/trust.sh
