// Scanning any number of samples. The input is taken in windows of one piece
// per thread of the team; each thread examines its piece, one barrier makes
// every piece's count visible, and each thread then knows where its piece's
// results start and writes them there. A window is small enough to stay in the
// cache between the two steps, so even the heap-free path, which counts a
// piece and then compacts it, reads each sample from memory once.
//
// The output is the kept samples in order, so it is the same for every way
// of cutting the input into pieces: the team size may change from call to call.
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernels/dispatch.h"
#include "thresh/thresh.h"

namespace {

// Samples per thread per window. The piece (1 MiB) and its staging (up to
// 1.5 MiB) of every thread stay in a 16 MiB L3 between the two steps, and a
// window is long enough that its one barrier costs little. Smaller pieces that
// stay in L2 measured no faster, and every barrier is a point where one thread
// preempted by another process holds up the whole team.
constexpr uint32_t piece_len = THRESH_CHUNK_LEN;
// The per-window counts live on the caller's stack, so the team is capped.
constexpr int max_team = 256;
// Kept indices the heap-free path holds on a thread's stack at a time.
constexpr uint32_t stack_len = 2048;
// Staging at least this large is aligned and advised for transparent huge pages.
constexpr size_t huge_page = size_t(2) << 20;

// One thread's staging: a whole piece's worth of kept samples, numbered from
// the piece's start (32 bits suffice) and widened when they are copied out.
struct slot {
    alignas(64) float values[2 * piece_len];
    alignas(64) uint32_t indices[piece_len];
};

// Where the result of one window goes: out + offset of each thread's piece.
struct output {
    float *values;
    uint64_t *indices;
};

// Staging for `count` threads: one heap block, aligned for huge pages when
// large, advised for them, and touched now so no call pays its page faults.
slot *allocate_slots(int count, void **memory) {
    const size_t bytes = size_t(count) * sizeof(slot);
    const size_t align = bytes >= huge_page ? huge_page : 64;
    *memory = std::malloc(bytes + align);
    if (!*memory) return nullptr;
    const auto at = (reinterpret_cast<uintptr_t>(*memory) + align - 1) & ~uintptr_t(align - 1);
#ifdef MADV_HUGEPAGE
    if (align == huge_page)  // advice only: where it is refused, small pages serve
        madvise(reinterpret_cast<void *>(at), bytes & ~(huge_page - 1), MADV_HUGEPAGE);
#endif
    std::memset(reinterpret_cast<void *>(at), 0, bytes);
    return reinterpret_cast<slot *>(at);
}

// out[m] = number + local[m]: 32-bit piece-relative numbers to 64-bit sample numbers.
void widen(const uint32_t *local, uint32_t count, uint64_t number, uint64_t *out) {
    for (uint32_t m = 0; m < count; ++m) out[m] = number + local[m];
}

// The heap-free second step: compacts a piece straight into the output, the
// values in place and the indices through a small stack area, writing at most
// `room` kept samples and reading no further once `room` are written. Where
// fewer than a whole part's worth of room is left, the values go through the
// stack too, so the bound holds even if the samples changed since they were counted.
void compact_in_place(const thresh_impl::kernel_set &rows, const float *samples, uint32_t len,
                      uint64_t number, float thresh_sq, uint64_t room, output out) {
    uint32_t local[stack_len];
    float local_values[2 * stack_len];
    for (uint32_t at = 0; at < len && room > 0; at += stack_len) {
        const uint32_t part = std::min(stack_len, len - at);
        const bool direct = part <= room;
        uint32_t got = rows.compact(samples + 2 * uint64_t(at), part, at, thresh_sq,
                                    direct ? out.values : local_values, local);
        got = uint32_t(std::min<uint64_t>(got, room));
        if (!direct) std::memcpy(out.values, local_values, 2 * sizeof(float) * got);
        widen(local, got, number, out.indices);
        out.values += 2 * uint64_t(got);
        out.indices += got;
        room -= got;
    }
}

// One thread's part of a scan: every window, its piece, then its results.
// Every thread of the team runs it with the same arguments but `t`.
uint64_t scan_windows(const thresh_impl::kernel_set &rows, slot *staging, const float *samples,
                      uint64_t n, uint64_t first, float thresh_sq, uint64_t capacity, output out,
                      int t, int team, uint32_t (*counts)[max_team]) {
    const uint64_t window = uint64_t(team) * piece_len;
    uint64_t kept_before = 0;
    uint64_t w = 0;
    for (uint64_t done = 0; done < n; done += window, ++w) {
        const uint64_t len = std::min(window, n - done);
        const uint64_t piece = (len + team - 1) / team;
        const uint64_t lo = std::min(uint64_t(t) * piece, len), hi = std::min(lo + piece, len);
        const uint32_t piece_n = uint32_t(hi - lo);
        const float *at = samples + 2 * (done + lo);

        // Two count arrays taken in turn: a thread may write the next window's
        // count while a slower one still reads this window's.
        uint32_t *window_counts = counts[w & 1];
        uint32_t kept = 0;
        if (piece_n > 0)
            kept = staging ? rows.compact(at, piece_n, 0, thresh_sq, staging->values, staging->indices)
                           : rows.count(at, piece_n, thresh_sq);
        window_counts[t] = kept;
#pragma omp barrier
        uint64_t offset = kept_before;
        for (int u = 0; u < team; ++u) {
            if (u < t) offset += window_counts[u];
            kept_before += window_counts[u];
        }
        if (kept == 0 || offset >= capacity) continue;
        const uint32_t room = uint32_t(std::min<uint64_t>(kept, capacity - offset));
        const output to = {out.values + 2 * offset, out.indices + offset};
        const uint64_t number = first + done + lo;
        if (staging) {
            std::memcpy(to.values, staging->values, 2 * sizeof(float) * room);
            widen(staging->indices, room, number, to.indices);
        } else {
            compact_in_place(rows, at, piece_n, number, thresh_sq, room, to);
        }
    }
    return kept_before;
}

}  // namespace

struct thresh_scanner {
    slot *slots;     // slot_count threads' staging, inside memory
    int slot_count;
    void *memory;    // what malloc returned for the slots
};

extern "C" {

thresh_scanner *thresh_scanner_new(void) {
    auto *scanner = static_cast<thresh_scanner *>(std::malloc(sizeof(thresh_scanner)));
    if (!scanner) return nullptr;
    scanner->slot_count = std::clamp(omp_get_max_threads(), 1, max_team);
    scanner->slots = allocate_slots(scanner->slot_count, &scanner->memory);
    if (!scanner->slots) {
        std::free(scanner);
        return nullptr;
    }
    return scanner;
}

void thresh_scanner_free(thresh_scanner *scanner) {
    if (!scanner) return;
    std::free(scanner->memory);
    std::free(scanner);
}

uint64_t thresh_scan(thresh_scanner *scanner, const float *samples, uint64_t n, uint64_t first,
                     float threshold, float *out_values, uint64_t *out_indices) {
    return thresh_scan_bounded(scanner, samples, n, first, threshold, UINT64_MAX, out_values, out_indices);
}

uint64_t thresh_scan_bounded(thresh_scanner *scanner, const float *samples, uint64_t n, uint64_t first,
                             float threshold, uint64_t capacity, float *out_values, uint64_t *out_indices) {
    if (n == 0) return 0;
    const float thresh_sq = threshold * threshold;  // squared once, in single precision
    const thresh_impl::kernel_set &rows = thresh_impl::active_kernels();

    int team = std::clamp(omp_get_max_threads(), 1, max_team);
    if (n <= piece_len) team = 1;  // one piece: not worth waking a team
    if (scanner && team > scanner->slot_count) {
        // The team grew since the scanner was made: grow the staging with it,
        // or, when memory is short, run on as many threads as there is staging.
        void *memory;
        if (slot *grown = allocate_slots(team, &memory)) {
            std::free(scanner->memory);
            scanner->slots = grown;
            scanner->memory = memory;
            scanner->slot_count = team;
        } else {
            team = scanner->slot_count;
        }
    }

    uint32_t counts[2][max_team];
    uint64_t total = 0;
    const output out = {out_values, out_indices};
#pragma omp parallel num_threads(team) if (team > 1)
    {
        const int t = omp_get_thread_num(), size = omp_get_num_threads();
        const uint64_t kept = scan_windows(rows, scanner ? &scanner->slots[t] : nullptr, samples, n,
                                           first, thresh_sq, capacity, out, t, size, counts);
        if (t == 0) total = kept;  // every thread sums the same counts
    }
    return total;
}

uint64_t thresh_count(const float *samples, uint64_t n, float threshold) {
    const float thresh_sq = threshold * threshold;
    const thresh_impl::kernel_set &rows = thresh_impl::active_kernels();
    constexpr uint64_t part = uint64_t(1) << 18;  // a count kernel call counts in 32 bits
    const uint64_t parts = (n + part - 1) / part;
    uint64_t total = 0;
#pragma omp parallel for schedule(static) reduction(+ : total) if (n > piece_len)
    for (uint64_t p = 0; p < parts; ++p) {
        const uint64_t lo = p * part;
        total += rows.count(samples + 2 * lo, uint32_t(std::min(part, n - lo)), thresh_sq);
    }
    return total;
}

}  // extern "C"
