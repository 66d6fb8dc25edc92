#!/usr/bin/env bash
# Builds and runs the benchmarks: the drivers on every kernel row this machine
# supports, the read-only limit and the peers, in one run; prints the ratios and
# writes build/bench/results.json and docs/bench.png. Then the scanner on a
# 256 MiB stream in a fresh process (scan_ratios), appended to the report, and
# where VOLK is installed, whether its kernels keep what thresh keeps.
# Usage: scripts/bench.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh all
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTHRESH_BUILD_BENCHMARKS=ON \
  -DTHRESH_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" --target bench_thresh scan_ratios >/dev/null
build/bench/bench/bench_thresh --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out=build/bench/results.json --benchmark_out_format=json "$@" >&2
/usr/bin/python3 bench/report.py build/bench/results.json | tee build/bench/report.md
echo | tee -a build/bench/report.md
build/bench/bench/scan_ratios | tee -a build/bench/report.md
# Whether VOLK's kernels keep the samples thresh keeps (built only where VOLK is installed).
if cmake --build build/bench -j"$(nproc)" --target volk_agreement >/dev/null 2>&1; then
  echo | tee -a build/bench/report.md
  build/bench/bench/volk_agreement | tee -a build/bench/report.md || true
fi
mkdir -p docs
cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
/usr/bin/python3 bench/plot.py build/bench/results.json docs/bench.png "$cpu"
