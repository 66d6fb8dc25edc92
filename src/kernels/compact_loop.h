// The compaction loop the SIMD rows share: compact, compact_room and
// compact_ahead in one.
// Each row brings its own group, the samples it compares and packs at a time;
// included by the rows' translation units, internal linkage, so each row
// builds its own copy for its own instruction set.
//
// A group type G supplies
//   static constexpr uint32_t size                samples in a group
//   explicit G(float thresh_sq)
//   bool compare(const float *s)                  loads and compares size samples; whether any is kept
//   uint32_t bits() const                         after compare: bit i says sample i is kept
//   bool take(const float *s, uint32_t bits)      loads size samples whose kept samples the low size
//                                                 bits say, instead of comparing; whether any is kept
//   bool all_kept() const                         whether every one is (false where a row has no use for it)
//   uint32_t pack(uint32_t number, float *dv, uint32_t *di, uint32_t pos, bool dense) const
//       packs the kept samples, numbered from `number`, to dv[2 pos ..] and
//       di[pos ..]; returns pos plus the number kept. Whole-vector stores: may
//       write garbage up to entry pos + size - 1. `dense`: more than two
//       fifths kept lately, so branches on how many were kept would mispredict.
//   void store_all(uint32_t number, float *dv, uint32_t *di) const
//       all kept: exactly size entries, nothing past them
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "kernels.h"

namespace thresh_impl {
namespace {

// A small private area the rows pack into with whole-vector stores; it leaves
// in exact-size copies, so an output without known room is never written past
// the kept count, not even for a moment.
template <uint32_t Cap>
struct staging_area {
    static constexpr uint32_t cap = Cap;  // entries
    alignas(64) float values[2 * Cap];
    alignas(64) uint32_t indices[Cap];
};

// Appends up to room - written staged entries to the output at `written`, and advances it.
template <uint32_t Cap>
inline void flush_within(const staging_area<Cap> &area, uint32_t used, float *out_values, uint32_t *out_indices,
                         uint32_t &written, uint32_t room) {
    const uint32_t take = used < room - written ? used : room - written;
    std::memcpy(out_values + 2 * static_cast<uint64_t>(written), area.values, take * 2 * sizeof(float));
    std::memcpy(out_indices + written, area.indices, take * sizeof(uint32_t));
    written += take;
}

// Whether more than two fifths were kept between two looks at least 256 samples
// apart: a packing mode that follows the density is itself predictable.
struct density {
    uint32_t k_mark = 0, kept_mark = 0;
    bool dense = false;
    void look(uint32_t k, uint32_t kept) {
        if (k - k_mark < 256) return;
        dense = uint64_t(kept - kept_mark) * 5 > uint64_t(k - k_mark) * 2;  // no wrap on long empty runs
        k_mark = k;
        kept_mark = kept;
    }
};

// compact_room's loop; with direct false, nothing is written past the kept
// count (compact). While a whole group's worth of room is left, groups pack
// straight into the output; after that, into a private staging area that
// leaves in exact-size copies. The position is a local carried in a register
// from store to store: kept in memory (the staging area's member), it would be
// reloaded after every vector store, which may alias it, and each step would
// wait on a store-forward. Marked: the marks say which samples are kept (see
// kernel_row::count_marked), and thresh_sq is not used. Ahead: each group also
// asks for the samples 8 KiB on (see kernel_row::compact_ahead).
template <class G, bool Marked = false, bool Ahead = false>
uint32_t compact_loop(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                      uint32_t *out_indices, uint32_t room, bool direct, const uint32_t *marks = nullptr) {
    static_assert(!(Marked && Ahead), "a marked pass reads what its count just read");
    // A lambda, not a function template beside the loop: GCC lays the AVX-512
    // loop out better this way (docs/performance.md).
    const auto next = [&](G &g, uint32_t k) {
        if constexpr (Ahead) {
            // Every line of the group 8 KiB on, the distance and spacing that
            // measured best. A prefetch never faults, so past the end of the
            // samples is harmless.
            const char *on = reinterpret_cast<const char *>(samples + 2 * static_cast<uint64_t>(k)) + 8192;
            for (uint32_t b = 0; b < 2 * sizeof(float) * G::size; b += 64) __builtin_prefetch(on + b, 0, 3);
        }
        if constexpr (Marked)
            return g.take(samples + 2 * static_cast<uint64_t>(k), marks[k / 32] >> (k % 32));
        else
            return g.compare(samples + 2 * static_cast<uint64_t>(k));
    };
    G g(thresh_sq);
    density d;
    uint32_t written = 0, k = 0;
    const uint32_t whole = n - n % G::size;  // the whole groups end here: k < whole cannot wrap at 2^32
    if (direct) {
        for (; k < whole && room - written >= G::size; k += G::size) {
            if (!next(g, k)) continue;
            d.look(k, written);
            if (g.all_kept()) {
                g.store_all(first + k, out_values + 2 * static_cast<uint64_t>(written), out_indices + written);
                written += G::size;
            } else {
                written = g.pack(first + k, out_values, out_indices, written, d.dense);
            }
        }
    }
    staging_area<1024> area;
    uint32_t used = 0;
    for (; k < whole; k += G::size) {
        if (!next(g, k)) continue;  // the common case
        d.look(k, written + used);
        // All kept, and room for them: exactly a group's entries, straight to the output.
        if (g.all_kept() && uint64_t(written) + used + G::size <= room) {
            flush_within(area, used, out_values, out_indices, written, room);
            used = 0;
            g.store_all(first + k, out_values + 2 * static_cast<uint64_t>(written), out_indices + written);
            written += G::size;
            continue;
        }
        if (used > area.cap - G::size) {
            flush_within(area, used, out_values, out_indices, written, room);
            used = 0;
        }
        used = g.pack(first + k, area.values, area.indices, used, d.dense);
    }
    flush_within(area, used, out_values, out_indices, written, room);
    // The tail (under a group) goes through the staging area too, so the room holds.
    if constexpr (Marked)
        used = scalar::compact_marked(samples, k, n, first, marks, area.values, area.indices, area.cap);
    else
        used = scalar::compact(samples + 2 * static_cast<uint64_t>(k), n - k, first + k, thresh_sq, area.values,
                               area.indices);
    flush_within(area, used, out_values, out_indices, written, room);
    return written;
}

template <class G>
uint32_t compact_groups(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                        uint32_t *out_indices) {
    return compact_loop<G>(samples, n, first, thresh_sq, out_values, out_indices, UINT32_MAX, false);
}

// kernel_row::count_marked for a group: whole groups compared, the tail by the scalar row.
template <class G>
uint32_t count_marked_groups(const float *samples, uint32_t n, float thresh_sq, uint32_t *marks) {
    static_assert(32 % G::size == 0, "groups tile a word of marks");
    G g(thresh_sq);
    uint32_t kept = 0, word = 0, k = 0;
    for (; n - k >= G::size; k += G::size) {
        g.compare(samples + 2 * static_cast<uint64_t>(k));
        word |= g.bits() << (k % 32);
        if ((k + G::size) % 32 == 0) {
            marks[k / 32] = word;
            kept += uint32_t(std::popcount(word));
            word = 0;
        }
    }
    if (k % 32) {  // a word part filled by groups: the tail finishes it
        marks[k / 32] = word;
        kept += uint32_t(std::popcount(word));
    }
    return kept + scalar::count_marked(samples, k, n, thresh_sq, marks);
}

// kernel_row::compact_marked for a group. Straight into the output only where
// the room is a quarter of the range or more: below that, stores trickling into
// an output fresh from the kernel cost more than the staged copies.
template <class G>
uint32_t compact_marked_groups(const float *samples, uint32_t n, uint32_t first, const uint32_t *marks,
                               float *out_values, uint32_t *out_indices, uint32_t room) {
    return compact_loop<G, true>(samples, n, first, 0.f, out_values, out_indices, room, uint64_t(room) * 4 >= n,
                                 marks);
}

// kernel_row::compact_room for a group; with Ahead, kernel_row::compact_ahead.
template <class G, bool Ahead = false>
uint32_t compact_groups_room(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                             uint32_t *out_indices, uint32_t room) {
    return compact_loop<G, false, Ahead>(samples, n, first, thresh_sq, out_values, out_indices, room, true);
}

}  // namespace
}  // namespace thresh_impl
