#!/usr/bin/env bash
# Builds the library and runs the demo host program on a built-in block.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTHRESH_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
exec build/demo/examples/thresh_demo "$@"
