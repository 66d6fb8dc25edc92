#!/bin/sh
# Fails if the library contains a fused multiply-add: one would change which
# samples near the threshold are kept. Knows the mnemonics of x86-64 and
# aarch64; on any other architecture it exits 77 (skipped).
# Usage: check_no_fma.sh LIBRARY [OBJDUMP]   (OBJDUMP: one that reads the library's architecture)
lib="$1"
objdump="${2:-objdump}"
arch=$("$objdump" -f "$lib" | sed -n 's/^architecture: *\([^,]*\),.*/\1/p')
case "$arch" in
  i386:x86-64) fused='vf(n)?m(add|sub)[0-9a-z]*' ;;  # vfmadd231ps, vfnmsub..., FMA4's vfmaddps
  aarch64) fused='f(n)?m(add|sub|la|ls|ad|sb)' ;;    # fmadd..fnmsub, fmla/fmls, and SVE's forms
  *) echo "no fused multiply-add mnemonics known for architecture '$arch' of $lib: skipped"; exit 77 ;;
esac
found=$("$objdump" -d --no-show-raw-insn "$lib" | grep -E "[[:space:]]($fused)[[:space:]]" | head -5)
if [ -n "$found" ]; then
    echo "fused multiply-add in $lib ($arch):"
    echo "$found"
    exit 1
fi
echo "no fused multiply-add in $lib ($arch)"
