#!/usr/bin/env bash
# Runs one front end from an install to a prefix of its own, with nothing of the build tree on its
# paths: the front end must find libthresh by itself (thresh-detect and the modules by their
# RUNPATH). Exit 77 (skipped) when the front end was not built.
# Usage: installed.sh install PREFIX CMAKE BUILD_DIR   (installs the build afresh into PREFIX)
#        installed.sh thresh-detect|python|gnuradio PREFIX BINDIR LIBDIR PYTHONDIR PYTHON_BUILT GR_BUILT
set -euo pipefail
if [[ $1 == install ]]; then
  rm -rf "$2"
  exec "$3" --install "$4" --prefix "$2" >/dev/null
fi
front_end=$1 prefix=$2 bindir=$3 libdir=$4 pydir=$5 python_built=$6 gr_built=$7
fail() { echo "installed $front_end: $*" >&2; exit 1; }
# No LD_LIBRARY_PATH, PYTHONPATH or OMP settings from the caller: only what the install gives.
clean() { env -u LD_LIBRARY_PATH -u PYTHONPATH -u THRESH_ISA "$@"; }
# The library the program or module `$1` resolves libthresh to, as the loader would.
resolved() { clean ldd "$1" | awk '$1 ~ /^libthresh\.so/ { print $3 }'; }
in_prefix() { [[ $(realpath "$1") == "$(realpath "$prefix/$libdir")"/* ]]; }

case $front_end in
  thresh-detect)
    tool=$prefix/$bindir/thresh-detect
    [[ -x $tool ]] || fail "$tool was not installed"
    version=$(clean "$tool" --version) || fail "--version failed"
    [[ $version == "thresh-detect "*"(libthresh "* ]] || fail "--version printed: $version"
    lib=$(resolved "$tool")
    in_prefix "$lib" || fail "resolves libthresh to ${lib:-nothing}, not the one in $prefix/$libdir"
    # A scan end to end: the demo recording's bursts, found by the installed tool.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    clean "$tool" demo "$work" >/dev/null
    runs=$(clean "$tool" -q -t 0.5 -f events "$work/thresh-demo.sigmf-meta" | wc -l)
    [[ $runs == 4 ]] || fail "found $runs runs in the demo recording, not its 4 bursts"
    echo "installed thresh-detect: $version, libthresh from $lib"
    ;;
  python)
    [[ $python_built == 1 ]] || { echo "installed python: skipped, the Python module was not built"; exit 77; }
    found=$(clean PYTHONPATH=$prefix/$pydir /usr/bin/python3 -c '
import numpy as np, thresh, thresh._thresh as ext
s = np.zeros((10, 2), np.float32); s[3] = (1, 1)
values, kept = thresh.detect(s, 0.5)
assert list(kept) == [3], kept
print(thresh.__file__, ext.__file__)') || fail "import thresh failed"
    read -r package module <<<"$found"
    [[ $package == "$prefix/$pydir/thresh/"* ]] || fail "imported $package, not the installed package"
    lib=$(resolved "$module")
    in_prefix "$lib" || fail "its extension resolves libthresh to ${lib:-nothing}"
    echo "installed python: thresh from $package, libthresh from $lib"
    ;;
  gnuradio)
    [[ $gr_built == 1 ]] || { echo "installed gnuradio: skipped, the GNU Radio block was not built"; exit 77; }
    found=$(clean PYTHONPATH=$prefix/$pydir /usr/bin/python3 -c '
from gnuradio import thresh
assert hasattr(thresh, "detector")
print(thresh.__file__)') || fail "from gnuradio import thresh failed"
    [[ $found == "$prefix/$pydir/gnuradio/thresh/"* ]] || fail "imported $found, not the installed block"
    echo "installed gnuradio: gnuradio.thresh from $found"
    ;;
  *) fail "unknown front end" ;;
esac
