#!/usr/bin/env bash
# Installs the current build into a fresh temporary prefix (or takes a prefix
# already installed, such as unpacked Debian packages), then builds and runs a C
# consumer through pkg-config and a C++ consumer through find_package(Thresh),
# each seeing that prefix only.
# Usage: run.sh BUILD_DIR|PREFIX WORK_DIR SONAME CC CXX "CFLAGS" "CXXFLAGS" "LDFLAGS" BUILD_TYPE
set -euo pipefail
from=$1 work=$2 soname=$3 cc=$4 cxx=$5 cflags=$6 cxxflags=$7 ldflags=$8 build_type=$9
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
fail() { echo "consumers: $*" >&2; exit 1; }

if [[ -f $from/CMakeCache.txt ]]; then
  prefix=$(cd "$work" && pwd)/prefix
  cmake --install "$from" --prefix "$prefix" >"$work/install.log"
else
  prefix=$(cd "$from" && pwd)
fi

# pkg-config and the C consumer: search the prefix only.
export PKG_CONFIG_LIBDIR= PKG_CONFIG_PATH=
pc=$(find "$prefix" -name thresh.pc -path '*/pkgconfig/*')
[[ -n $pc ]] || fail "no thresh.pc under $prefix"
export PKG_CONFIG_LIBDIR=$(dirname "$pc")
libdir=$(realpath "$(pkg-config --variable=libdir thresh)")
[[ $libdir == "$prefix"/* ]] || fail "thresh.pc names libdir $libdir outside $prefix"

lib="$libdir/$soname"
[[ -f $lib ]] || fail "$lib not installed"
dynamic=$(readelf -d "$lib")
[[ $dynamic == *"Library soname: [$soname]"* ]] || fail "$lib lacks SONAME $soname"
[[ $dynamic != *PATH* ]] || fail "$lib carries an RPATH or RUNPATH"
[[ -z $(find "$prefix" -name '*thresh_internal*') ]] || fail "the white-box library was installed"

# shellcheck disable=SC2046,SC2086  # word splitting of the flags is intended
"$cc" $cflags "$here/c/main.c" -o "$work/c_consumer" $(pkg-config --cflags --libs thresh) \
  $ldflags -Wl,-rpath,"$libdir"
[[ $(ldd "$work/c_consumer" | awk '/libthresh/ {print $3}' | xargs realpath) == "$(realpath "$lib")" ]] ||
  fail "c_consumer does not load $lib"
"$work/c_consumer"

# The CMake package and the C++ consumer: no package registry, the prefix first.
cmake -S "$here/cpp" -B "$work/cpp" -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/cpp-configure.log"
thresh_dir=$(sed -n 's/^Thresh_DIR:PATH=//p' "$work/cpp/CMakeCache.txt")
[[ $thresh_dir == "$prefix"/* ]] || fail "find_package(Thresh) took $thresh_dir, not the prefix"
cmake --build "$work/cpp" >"$work/cpp-build.log" || { cat "$work/cpp-build.log"; exit 1; }
[[ $(ldd "$work/cpp/cpp_consumer" | awk '/libthresh/ {print $3}' | xargs realpath) == "$(realpath "$lib")" ]] ||
  fail "cpp_consumer does not load $lib"
"$work/cpp/cpp_consumer"

# The installed Python package, where it was built: its extension must load the installed library.
module=$(find "$prefix" -name '_thresh*.so' -path '*dist-packages/thresh/*' | head -1)
if [[ -n $module ]]; then
  [[ $(ldd "$module" | awk '/libthresh/ {print $3}' | xargs realpath) == "$(realpath "$lib")" ]] ||
    fail "the Python extension does not load $lib"
  package=$(dirname "$module")
  PYTHONPATH=$(dirname "$package") /usr/bin/python3 -c '
import importlib.util, sys, thresh
assert thresh.BLOCK_LEN == 1048576 and thresh.__file__.startswith(sys.argv[1]), thresh.__file__
import thresh.__main__, thresh.plot, thresh.recording
if importlib.util.find_spec("dask"):
    import thresh.dask' "$package"
fi
