#!/usr/bin/env bash
# Builds the library and thresh-detect, writes a small SigMF recording with four known bursts in
# noise, and detects them: the output keeps the recording's own "burst" annotations and adds one
# "above threshold" annotation per detected run, so the two can be compared line by line.
# Usage: scripts/demo.sh [extra thresh-detect options]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTHRESH_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
tool=build/demo/cli/thresh-detect
"$tool" demo build/demo/recording >&2
exec "$tool" --threshold 0.5 --format sigmf "$@" build/demo/recording/thresh-demo.sigmf-meta
