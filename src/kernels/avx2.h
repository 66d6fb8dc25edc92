// What the AVX2 row's two files (avx2.cpp, avx2_stored.cpp) share; internal
// linkage, built into each with the row's own flags.
#pragma once

#include <cstdint>

#include "packing_table.h"

namespace thresh_impl {
namespace {

// For an 8-sample mask, the offsets of the kept samples, packed to the front.
// Widening 8 bytes and adding the first number costs less than a cross-lane
// permute of the numbers (vpermd), and the table is a quarter of the size.
constexpr packing_table<uint8_t, 8, 1> kOffsetLut;

}  // namespace
}  // namespace thresh_impl
