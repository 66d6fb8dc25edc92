#!/usr/bin/env bash
# Builds the Debian packages into build/packages/: libthresh0, libthresh-dev,
# thresh-tools, python3-thresh, and gr-thresh when the GNU Radio block is built
# (gnuradio-dev installed). Installs missing Debian packages first.
# Usage: scripts/package.sh            (build dir: build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package

build=build/package out=build/packages
# Debian's own hardening flags (fortify, stack protector, relro, bindnow), as a
# package built by dpkg-buildpackage would have them.
flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cppflags=$(flag CPPFLAGS) ldflags=$(flag LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(flag CFLAGS) $cppflags" -DCMAKE_CXX_FLAGS="$(flag CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DTHRESH_DEBIAN_DOCS=ON -DTHRESH_BUILD_TESTS=OFF -DTHRESH_BUILD_EXAMPLES=OFF \
  -DTHRESH_BUILD_BENCHMARKS=OFF -DTHRESH_BUILD_CLI=ON -DTHRESH_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -rf "$out" "$build/cpack"
(cd "$build" && cpack -B cpack >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
mkdir -p "$out"
mv "$build"/cpack/*.deb "$out"/
ls "$out"/*.deb
