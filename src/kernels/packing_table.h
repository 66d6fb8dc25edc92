// Lookup tables for table-driven compaction: for every mask of kept lanes, the
// shuffle control that moves the kept lanes to the front, in order. One helper
// builds every row's table; each table is a constexpr object in its row's own
// translation unit.
#pragma once

#include <cstdint>

namespace thresh_impl {
namespace {

// of[m] lists, for each set bit i of the Lanes-bit mask m in ascending order,
// the Width elements Width*i, Width*i + 1, ..., Width*i + Width - 1 (the bytes,
// floats or lanes lane i is made of), then Fill up to the end of the entry.
template <class T, int Lanes, int Width, T Fill = T(0)>
struct packing_table {
    alignas(64) T of[1 << Lanes][Lanes * Width];
    constexpr packing_table() : of{} {
        for (int m = 0; m < (1 << Lanes); ++m) {
            int o = 0;
            for (int i = 0; i < Lanes; ++i)
                if (m >> i & 1)
                    for (int b = 0; b < Width; ++b) of[m][o++] = T(Width * i + b);
            while (o < Lanes * Width) of[m][o++] = Fill;
        }
    }
};

}  // namespace
}  // namespace thresh_impl
