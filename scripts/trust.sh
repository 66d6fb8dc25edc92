#!/usr/bin/env bash
# The trust suite: the test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the driver and scanner tests under ThreadSanitizer, the differential fuzz target for a bounded
# time, and one driver test under valgrind's memcheck. Each part builds in its own
# directory under build/ and stops at the first error it finds.
# Usage: scripts/trust.sh [asan|tsan|fuzz|valgrind ...]   (default: all four)
#   THRESH_FUZZ_SECONDS   how long the fuzz target runs (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
((jobs > 2)) && jobs=2  # the sanitized builds are memory-hungry; two jobs suffice
clang_cc=clang-14 clang_cxx=clang++-14
llvm_lib=$(llvm-config-14 --libdir 2>/dev/null || echo /usr/lib/llvm-14/lib)

# AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite, every row.
# test_alloc_failure replaces malloc and free, which cannot coexist with the
# sanitizer's own allocator, so it runs in the plain build only. The Python
# module and the GNU Radio block are left out: an instrumented extension cannot
# load into the Debian interpreter, which does not start with the sanitizer's runtime.
asan() {
  local build=build/asan san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHRESH_WARNINGS_AS_ERRORS=ON \
    -DTHRESH_BUILD_PYTHON=OFF -DTHRESH_BUILD_GNURADIO=OFF -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$build" -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$build" --output-on-failure -j"$jobs" -E '^alloc_failure\.'
}

# ThreadSanitizer: clang, LLVM's OpenMP runtime and its archer tool, so that the
# runtime's barriers count as synchronisation; the driver and scanner tests at
# every thread count, the scanner's own team sizes, the noise floor's windows
# measured by the team, and the host-thread and
# nested-region calls at several OMP_NUM_THREADS.
tsan() {
  local build=build/tsan
  CC=$clang_cc CXX=$clang_cxx cmake -S tests/sanitize -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$jobs"
  local archer=$llvm_lib/libarcher.so
  [[ -f $archer ]] || { echo "trust: $archer missing (libomp-14-dev)" >&2; exit 1; }
  export OMP_TOOL_LIBRARIES=$archer
  export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 ignore_noninstrumented_modules=1"
  run_tsan "$build"/tsan_drivers
  run_tsan "$build"/tsan_scanner
  run_tsan "$build"/tsan_teams
  # The floor's windows measured by the scan's team (the statistics are too long here).
  run_tsan "$build"/tsan_floor --gtest_filter='Teams/FloorStream.*'
  # Calls from inside a host's parallel region run in the plain and sanitized
  # builds, not here: with nested teams, LLVM 14's libomp lends pooled threads
  # from one outer thread's inner team to another's, and archer then reports a
  # race on the outer thread's stack between two regions that were joined in
  # between (a report against the count array of two successive thresh calls).
  for n in 2 3 8; do
    OMP_NUM_THREADS=$n run_tsan "$build"/tsan_concurrency --gtest_filter=-*CallsFromInsideAParallelRegion*
  done
}

# clang 14's ThreadSanitizer cannot map its shadow memory under the address
# randomisation of recent kernels; such a run is repeated without it.
run_tsan() {
  local log=build/tsan/last.log
  "$@" >"$log" 2>&1 && return 0
  if grep -q "unexpected memory mapping" "$log"; then
    setarch "$(uname -m)" -R "$@"
  else
    cat "$log" >&2
    return 1
  fi
}

# libFuzzer: every kernel row against the scalar row, and the exported kernels
# and prefix sums, from the committed seeds for THRESH_FUZZ_SECONDS seconds.
# New inputs go to the build directory; a failing input is saved there too.
fuzz() {
  local build=build/fuzz
  CC=$clang_cc CXX=$clang_cxx cmake -S tests/fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$jobs"
  mkdir -p "$build/corpus"
  "$build"/fuzz_kernels -max_total_time="${THRESH_FUZZ_SECONDS:-60}" -max_len=8192 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/" "$build/corpus" tests/fuzz/corpus
}

# valgrind memcheck over the driver tests at three threads (valgrind runs the
# row it reports the CPU supports). Passive waiting keeps idle OpenMP threads
# from spinning under the emulator.
valgrind_part() {
  local build=build/valgrind
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHRESH_BUILD_CLI=OFF \
    -DTHRESH_BUILD_PYTHON=OFF -DTHRESH_BUILD_GNURADIO=OFF >/dev/null
  cmake --build "$build" -j"$jobs" --target test_drivers
  OMP_WAIT_POLICY=passive valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --track-origins=yes -q \
    "$build"/tests/test_drivers --gtest_filter='Threads/Drivers.*/2'
}

parts=("$@")
((${#parts[@]})) || parts=(asan tsan fuzz valgrind)
for part in "${parts[@]}"; do
  start=$SECONDS
  echo "== trust: $part" >&2
  case $part in
    asan) asan ;;
    tsan) tsan ;;
    fuzz) fuzz ;;
    valgrind) valgrind_part ;;
    *) echo "usage: $0 [asan|tsan|fuzz|valgrind ...]" >&2; exit 2 ;;
  esac
  echo "== trust: $part passed in $((SECONDS - start)) s" >&2
done
