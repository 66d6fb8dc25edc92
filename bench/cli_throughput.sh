#!/usr/bin/env bash
# Throughput of thresh-detect against `cat FILE > /dev/null` on the same recording in the page
# cache, timed alternately in one run: a cf32 recording of Gaussian noise, then the same noise as
# rtl_sdr's cu8 (a quarter of the bytes), each with a threshold that keeps about 0.1% of the
# samples; output goes to /dev/null. Then SigMF output against CSV output at a threshold that
# keeps about 1% of the cf32 samples, also alternately.
# Usage: bench/cli_throughput.sh [GiB (default 2)] [rounds (default 5)]
#        THRESH_DETECT=path/to/thresh-detect to skip the build;
#        THRESH_DETECT_ARGS="-j 1 -m staged" to time other options.
set -euo pipefail
cd "$(dirname "$0")/.."
gib=${1:-2}
rounds=${2:-5}

source bench/cli_build.sh

file=$(mktemp /tmp/thresh-bench-XXXXXX.cf32)
cu8=${file%.cf32}.cu8
trap 'rm -f "$file" "$cu8"' EXIT
bytes=$((gib * 1024 * 1024 * 1024))

# Complex noise with E|z|^2 = 1: |z| > t with probability exp(-t^2) = 0.001. The cu8 file holds
# noise of 0.2 full scale per component, rounded to the nearest level: about 0.1% past 0.743.
/usr/bin/python3 - "$file" "$cu8" "$bytes" <<'PY'
import sys, numpy as np
path, cu8, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(7)
piece = (rng.standard_normal(2 * (1 << 22)) / np.sqrt(2)).astype("<f4").tobytes()  # 32 MiB
with open(path, "wb") as f:
    for _ in range(total // len(piece)):
        f.write(piece)
    f.write(piece[: total % len(piece)])
levels = np.clip(np.floor(127.5 + rng.standard_normal(1 << 25) * 0.2 * 128 + 0.5), 0, 255)
piece = levels.astype(np.uint8).tobytes()  # 32 MiB
with open(cu8, "wb") as f:
    for _ in range(total // len(piece)):
        f.write(piece)
    f.write(piece[: total % len(piece)])
PY

now() { date +%s.%N; }

# race NAME FILE THRESHOLD SAMPLE_BYTES: cat and thresh-detect on FILE, alternately, `rounds` times.
race() {
  local name=$1 f=$2 threshold=$3 sample=$4
  cat "$f" >/dev/null; cat "$f" >/dev/null  # into the page cache
  local kept n=$((bytes / sample))
  kept=$("$THRESH_DETECT" -q -t "$threshold" "$f" | tail -n +2 | wc -l)
  echo
  echo "$name: $gib GiB, $n samples, $kept kept ($(awk -v k="$kept" -v n=$n 'BEGIN{printf "%.3f", 100*k/n}')%)," \
       "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-6s %12s %18s %8s\n' round "cat GB/s" "thresh-detect GB/s" ratio
  local ratios=() r t0 t1 t2 c d
  for ((r = 1; r <= rounds; ++r)); do
    t0=$(now); cat "$f" >/dev/null; t1=$(now)
    "$THRESH_DETECT" -q -t "$threshold" ${THRESH_DETECT_ARGS:-} -o /dev/null "$f"; t2=$(now)
    read -r c d <<<"$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN{print b-a, c-b}')"
    ratios+=("$(awk -v c="$c" -v d="$d" 'BEGIN{print c/d}')")
    awk -v r="$r" -v n="$bytes" -v c="$c" -v d="$d" \
        'BEGIN{printf "%-6d %12.2f %18.2f %8.2f\n", r, n/c/1e9, n/d/1e9, c/d}'
  done
  printf '%s\n' "${ratios[@]}" | sort -g |
      awk '{a[NR]=$1} END{printf "median ratio %.2f  (thresh-detect throughput / cat throughput)\n", a[int((NR+1)/2)]}'
}

echo "$("$THRESH_DETECT" --version), options: ${THRESH_DETECT_ARGS:-(defaults)}, $(nproc) cores"
race cf32 "$file" 2.6282149 8  # sqrt(ln 1000)
race cu8 "$cu8" 0.743 2

threshold=2.1459660  # sqrt(ln 100): about 1% kept
printf '\n%-6s %10s %10s %8s   (cf32, about 1%% kept)\n' round "csv s" "sigmf s" ratio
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
