#!/usr/bin/env bash
# Throughput of thresh-detect against `cat FILE > /dev/null` on the same recording in the page
# cache, timed alternately in one run. The recording is Gaussian noise with a threshold that keeps
# about 0.1% of the samples; output goes to /dev/null. Then SigMF output against CSV output at a
# threshold that keeps about 1%, also alternately.
# Usage: bench/cli_throughput.sh [GiB (default 2)] [rounds (default 5)]
#        THRESH_DETECT=path/to/thresh-detect to skip the build;
#        THRESH_DETECT_ARGS="-j 1 -m staged" to time other options.
set -euo pipefail
cd "$(dirname "$0")/.."
gib=${1:-2}
rounds=${2:-5}

if [[ -z ${THRESH_DETECT:-} ]]; then
  scripts/deps.sh build
  cmake -S . -B build/cli-bench -DCMAKE_BUILD_TYPE=Release -DTHRESH_BUILD_TESTS=OFF \
        -DTHRESH_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build/cli-bench -j2 --target thresh-detect >/dev/null
  THRESH_DETECT=build/cli-bench/cli/thresh-detect
fi

file=$(mktemp /tmp/thresh-bench-XXXXXX.cf32)
trap 'rm -f "$file"' EXIT
bytes=$((gib * 1024 * 1024 * 1024))

# Complex noise with E|z|^2 = 1: |z| > t with probability exp(-t^2) = 0.001.
/usr/bin/python3 - "$file" "$bytes" <<'PY'
import sys, numpy as np
path, total = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(7)
piece = (rng.standard_normal(2 * (1 << 22)) / np.sqrt(2)).astype("<f4").tobytes()  # 32 MiB
with open(path, "wb") as f:
    for _ in range(total // len(piece)):
        f.write(piece)
    f.write(piece[: total % len(piece)])
PY
threshold=2.6282149  # sqrt(ln 1000)

cat "$file" >/dev/null; cat "$file" >/dev/null  # into the page cache
kept=$("$THRESH_DETECT" -q -t "$threshold" "$file" | tail -n +2 | wc -l)
echo "recording: $gib GiB, $((bytes / 8)) samples, $kept kept ($(awk -v k="$kept" -v n=$((bytes / 8)) 'BEGIN{printf "%.3f", 100*k/n}')%)"
echo "$("$THRESH_DETECT" --version), options: ${THRESH_DETECT_ARGS:-(defaults)}, $(nproc) cores"

now() { date +%s.%N; }
printf '%-6s %12s %18s %8s\n' round "cat GB/s" "thresh-detect GB/s" ratio
sum_cat=0 sum_det=0
for ((r = 1; r <= rounds; ++r)); do
  t0=$(now); cat "$file" >/dev/null; t1=$(now)
  "$THRESH_DETECT" -q -t "$threshold" ${THRESH_DETECT_ARGS:-} -o /dev/null "$file"; t2=$(now)
  read -r c d <<<"$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN{print b-a, c-b}')"
  sum_cat=$(awk -v s="$sum_cat" -v x="$c" 'BEGIN{print s+x}')
  sum_det=$(awk -v s="$sum_det" -v x="$d" 'BEGIN{print s+x}')
  awk -v r="$r" -v n="$bytes" -v c="$c" -v d="$d" \
      'BEGIN{printf "%-6d %12.2f %18.2f %8.2f\n", r, n/c/1e9, n/d/1e9, c/d}'
done
awk -v n="$bytes" -v r="$rounds" -v c="$sum_cat" -v d="$sum_det" \
    'BEGIN{printf "all    %12.2f %18.2f %8.2f  (thresh-detect throughput / cat throughput)\n", n*r/c/1e9, n*r/d/1e9, c/d}'

threshold=2.1459660  # sqrt(ln 100): about 1% kept
printf '\n%-6s %10s %10s %8s   (about 1%% kept)\n' round "csv s" "sigmf s" ratio
sum_csv=0 sum_sigmf=0
for ((r = 1; r <= rounds; ++r)); do
  t0=$(now); "$THRESH_DETECT" -q -t "$threshold" ${THRESH_DETECT_ARGS:-} -o /dev/null "$file"; t1=$(now)
  "$THRESH_DETECT" -q -t "$threshold" ${THRESH_DETECT_ARGS:-} -f sigmf -o /dev/null "$file"; t2=$(now)
  read -r c s <<<"$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN{print b-a, c-b}')"
  sum_csv=$(awk -v t="$sum_csv" -v x="$c" 'BEGIN{print t+x}')
  sum_sigmf=$(awk -v t="$sum_sigmf" -v x="$s" 'BEGIN{print t+x}')
  awk -v r="$r" -v c="$c" -v s="$s" 'BEGIN{printf "%-6d %10.3f %10.3f %8.2f\n", r, c, s, s/c}'
done
awk -v c="$sum_csv" -v s="$sum_sigmf" 'BEGIN{printf "all    %10.3f %10.3f %8.2f  (sigmf time / csv time)\n", c, s, s/c}'
