# Sourced by the thresh-detect benchmarks: sets THRESH_DETECT to a Release build of the tool in
# build/cli-bench unless it names one already. Run from the project's root.
if [[ -z ${THRESH_DETECT:-} ]]; then
  scripts/deps.sh build
  cmake -S . -B build/cli-bench -DCMAKE_BUILD_TYPE=Release -DTHRESH_BUILD_TESTS=OFF \
        -DTHRESH_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build/cli-bench -j2 --target thresh-detect >/dev/null
  THRESH_DETECT=build/cli-bench/cli/thresh-detect
fi
