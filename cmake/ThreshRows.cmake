# The kernel rows: the one list of them, best first. Row r is built from
# src/kernels/r.cpp (its table and cf32 kernels), src/kernels/r_stored.cpp
# (its stored formats' kernels) and src/kernels/r_floor.cpp (its noise floor
# measuring), all with the flags given here and nothing else; src/CMakeLists.txt builds them and writes the rows of this build into
# kernels/rows.h, which src/kernels/kernels.h and dispatch.cpp read, and
# tests/CMakeLists.txt runs the suites once per row.
#
# thresh_row(NAME ARCH [FLAGS...]): a row for THRESH_ARCH ARCH (any: every
# target). Sets THRESH_ROWS (this build's rows, best first) and
# THRESH_ROW_FLAGS_<NAME>.
set(THRESH_ROWS "")
function(thresh_row name arch)
  if(arch STREQUAL "any" OR arch STREQUAL THRESH_ARCH)
    set(THRESH_ROWS ${THRESH_ROWS} ${name} PARENT_SCOPE)
    set(THRESH_ROW_FLAGS_${name} ${ARGN} PARENT_SCOPE)
  endif()
endfunction()

thresh_row(avx512 x86-64 -mavx512f -mavx512vl -mavx512bw -mavx512dq -mbmi2 -mpopcnt)
thresh_row(avx2 x86-64 -mavx2 -mbmi2 -mpopcnt)
thresh_row(avx x86-64 -mavx -mpopcnt)
# Advanced SIMD is part of the AArch64 baseline: no flag needed. Little-endian
# only: the NEON row's tables are byte tables.
thresh_row(neon aarch64)
# The reference, the tail handler and the fallback: on every target.
thresh_row(scalar any)
