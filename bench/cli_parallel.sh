#!/usr/bin/env bash
# thresh-detect against a parallel mapped read of the same file with the same team, and against
# `cat FILE > /dev/null`, side by side in one run: a cf32 recording of Gaussian noise in the page
# cache, CSV output to /dev/null, at thresholds that keep about 0.1%, 1% and 10% of the samples,
# with -j 2, the default team and -j 15. Each figure is the median of the rounds, timed in turn.
# Usage: bench/cli_parallel.sh [GiB (default 4)] [rounds (default 3)]
#        THRESH_DETECT=path/to/thresh-detect to skip the build;
#        THRESH_DETECT_BEFORE=path/to/another/thresh-detect for columns of its figures and of
#        thresh-detect's pace over its, timed in turn with the others;
#        KEPT="10%" (or any of 0.1% 1% 10%) for those fractions kept only.
set -euo pipefail
cd "$(dirname "$0")/.."
gib=${1:-4}
rounds=${2:-3}

source bench/cli_build.sh

dir=$(mktemp -d /tmp/thresh-parallel-XXXXXX)
trap 'rm -rf "$dir"' EXIT
bytes=$((gib * 1024 * 1024 * 1024))
free=$(df -B1 --output=avail "$dir" | tail -n 1)
if ((free < bytes + (1 << 30))); then
  echo "cli_parallel: $dir has $((free >> 20)) MiB free, $gib GiB and 1 GiB to spare are needed" >&2
  exit 1
fi
# The parallel read: the file mapped and summed by the OpenMP team, as the scan reads it.
g++ -std=c++20 -O2 -fopenmp -ffp-contract=off -o "$dir/mapped_read" bench/mapped_read.cpp
file=$dir/noise.cf32
# Complex noise with E|z|^2 = 1: |z| > t with probability exp(-t^2).
/usr/bin/python3 bench/noise.py "$file" "$bytes"
cat "$file" >/dev/null; cat "$file" >/dev/null  # into the page cache

now() { date +%s.%N; }
# seconds COMMAND...: the wall time of one run.
seconds() { local t0; t0=$(now); "$@" >/dev/null; awk -v a="$t0" -v b="$(now)" 'BEGIN{print b-a}'; }
median() { sort -g | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
rate() { awk -v n="$bytes" -v s="$1" 'BEGIN{printf "%.2f", n/s/1e9}'; }

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "$("$THRESH_DETECT" --version); $cpu, $(nproc) cores; $gib GiB cf32 in the page cache;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
before=${THRESH_DETECT_BEFORE:-}
printf '%-8s %-6s %9s %9s %9s %9s %12s %12s %9s\n' team kept "cat GB/s" "read GB/s" "GB/s" "x read" "x cat" \
       "${before:+before GB/s}" "${before:+x before}"
declare -A thresholds=([0.1%]=2.6282149 [1%]=2.1459660 [10%]=1.5174271)  # sqrt(ln(1/kept))
for team in 2 default 15; do
  jobs=() omp=()
  if [[ $team != default ]]; then jobs=(-j "$team"); omp=(OMP_NUM_THREADS="$team"); fi
  for kept in ${KEPT:-0.1% 1% 10%}; do
    [[ -n ${thresholds[$kept]:-} ]] || { echo "cli_parallel: KEPT takes 0.1%, 1% and 10%, not $kept" >&2; exit 1; }
    t=${thresholds[$kept]}
    c=() m=() d=() b=()
    for ((r = 1; r <= rounds; ++r)); do
      c+=("$(seconds cat "$file")")
      m+=("$(seconds env OMP_WAIT_POLICY=passive "${omp[@]}" "$dir/mapped_read" "$file" 2>/dev/null)")
      d+=("$(seconds "$THRESH_DETECT" -q -t "$t" "${jobs[@]}" -f csv -o /dev/null "$file")")
      [[ -n $before ]] && b+=("$(seconds "$before" -q -t "$t" "${jobs[@]}" -f csv -o /dev/null "$file")")
    done
    cs=$(printf '%s\n' "${c[@]}" | median) ms=$(printf '%s\n' "${m[@]}" | median)
    ds=$(printf '%s\n' "${d[@]}" | median)
    bs="" bx=""
    if [[ -n $before ]]; then
      bm=$(printf '%s\n' "${b[@]}" | median)
      bs=$(rate "$bm") bx=$(awk -v b="$bm" -v d="$ds" 'BEGIN{printf "%.2f", b/d}')
    fi
    printf '%-8s %-6s %9s %9s %9s %9.2f %12.2f %12s %9s\n' "$team" "$kept" "$(rate "$cs")" "$(rate "$ms")" \
           "$(rate "$ds")" "$(awk -v m="$ms" -v d="$ds" 'BEGIN{print m/d}')" \
           "$(awk -v c="$cs" -v d="$ds" 'BEGIN{print c/d}')" "$bs" "$bx"
  done
done
echo "x read: thresh-detect's pace over the mapped read's with the same team (1.0: as fast); x cat: over cat's;" \
     "x before: over the other build's (THRESH_DETECT_BEFORE)"
