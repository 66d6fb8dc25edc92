#!/bin/sh
# Fails if the library contains a fused multiply-add: one would change which
# samples near the threshold are kept.
lib="$1"
found=$(objdump -d --no-show-raw-insn "$lib" | grep -E '\svf(n)?m(add|sub)[0-9a-z]*\s' | head -5)
if [ -n "$found" ]; then
    echo "fused multiply-add in $lib:"
    echo "$found"
    exit 1
fi
echo "no fused multiply-add in $lib"
