#!/usr/bin/env bash
# Checks the Debian packages in PACKAGE_DIR: lintian reports no error in any of
# them (warnings are printed; the README lists the ones kept and why),
# libthresh-dev depends on libthresh0 of its own version, and the C and C++
# consumers build and run against libthresh0 and libthresh-dev unpacked into
# one tree.
# Usage: debs.sh PACKAGE_DIR WORK_DIR
set -euo pipefail
packages=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "packages: $*" >&2; exit 1; }

shopt -s nullglob
debs=("$packages"/*.deb)
((${#debs[@]})) || fail "no .deb in $packages"
lintian --fail-on error "${debs[@]}" || fail "lintian reports errors"

runtime=("$packages"/libthresh0_*.deb) dev=("$packages"/libthresh-dev_*.deb)
((${#runtime[@]} == 1 && ${#dev[@]} == 1)) || fail "want one libthresh0 and one libthresh-dev in $packages"
version=$(dpkg-deb -f "${runtime[0]}" Version)
[[ $(dpkg-deb -f "${dev[0]}" Depends) == *"libthresh0 (= $version)"* ]] ||
  fail "libthresh-dev does not depend on libthresh0 (= $version)"
# The shlibs entry ("libthresh 0 libthresh0 ...") names the SONAME programs record.
soname=$(dpkg-deb -I "${runtime[0]}" shlibs | awk '$3 == "libthresh0" {print $1 ".so." $2}')
[[ -n $soname ]] || fail "libthresh0 has no shlibs entry for itself"

rm -rf "$work"
mkdir -p "$work/root"
dpkg-deb -x "${runtime[0]}" "$work/root"
dpkg-deb -x "${dev[0]}" "$work/root"
"$here/run.sh" "$work/root/usr" "$work/consumers" "$soname" cc c++ "" "" "" Release
echo "packages: lintian clean of errors; consumers built against $soname from ${runtime[0]##*/}"
