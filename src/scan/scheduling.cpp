// Scanning any number of samples. Each thread of the team takes a share of a
// window of the input and examines it a piece at a time; one barrier makes
// every piece's count visible, and each thread then knows where its pieces'
// results start and writes them there. With a scanner, a thread done with its
// own share takes what is left of a slower one's, piece by piece, so a thread
// the system slows down (another process, the host) holds the team up less.
//
// With a scanner, a share is compacted into the thread's staging and copied
// out after the barrier, so each sample is read once. Without one, a share is
// counted and then compacted straight into place, and the input is read
// twice, but a share (4 MiB) is small enough that the second read finds it in
// the last-level cache.
//
// Barriers are kept few, and they wait without spinning. At a barrier the
// whole team waits for its slowest thread, and a thread that the system has
// preempted for another process (or for the host's own reader thread) is gone
// for a whole time slice; a waiter that spins, as OpenMP's own barrier does by
// default, burns the very core the preempted thread needs.
//
// The output is the kept samples in order, so it is the same for every way
// of cutting the input into shares: the team size may change from call to call.
//
// Samples stored as integers are taken a tile at a time: the row tests them in
// registers and marks the kept ones; where a quarter or more are kept, it
// converts only the 32-sample words that keep any into a buffer of the
// thread's own, in the L1 cache, and packs those with the compaction loop cf32
// uses; where fewer are, the row's packing from the marks takes the kept
// samples alone. Each stored byte is read once from memory.
#include <omp.h>
#include <sys/mman.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <thread>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kernels/copy_bytes.h"
#include "kernels/dispatch.h"
#include "kernels/stored.h"
#include "threads/team.h"
#include "thresh/thresh.h"

namespace {

// Samples in one thread's share of a window: 4 MiB of input and, with a
// scanner, up to 6 MiB of staging; large enough that a block-sized call is one
// window on two threads and a long scan meets a barrier only every millisecond
// or so.
constexpr uint32_t share_len = uint32_t(1) << 19;
// Calls this short run on the calling thread alone: not worth waking a team.
constexpr uint64_t parallel_from = THRESH_CHUNK_LEN;
// Samples per kernel call, whose counts are 32-bit.
constexpr uint64_t kernel_len = uint64_t(1) << 20;
// The per-window counts live on the caller's stack, so the team is capped.
constexpr int max_team = 256;
// A share is taken a piece at a time: a thread that is done with its own
// share takes pieces of a slower one's, so the team waits less at the barrier
// for a thread the system has slowed down. Sixteen pieces a share, fewer in
// teams so large that a window's counts would outgrow the caller's stack.
constexpr uint32_t max_pieces = 1024;  // in a window
constexpr uint32_t pieces_per_share(int team) { return team <= 64 ? 16 : team <= 128 ? 8 : 4; }
static_assert(64 * pieces_per_share(64) <= max_pieces && 128 * pieces_per_share(128) <= max_pieces &&
                  max_team * pieces_per_share(max_team) <= max_pieces,
              "every team's pieces are counted");
// Pieces a thread takes in one window at most: its own share's and three shares' worth of others'.
constexpr uint32_t max_taken = 4 * pieces_per_share(1);
// Kept indices the heap-free path holds on a thread's stack at a time.
constexpr uint32_t stack_len = 2048;
// Staging at least this large is aligned and advised for transparent huge pages.
constexpr size_t huge_page = size_t(2) << 20;
// Samples of a stored format taken at a time: their marks and the converted
// words fit the L1 cache.
constexpr uint32_t tile_len = stack_len;

// A thread's room for one tile of a stored format: the marks of its samples,
// the converted floats of the words that keep any (the rest unwritten), and
// the positions of the kept samples.
struct tile {
    alignas(64) float values[2 * tile_len];
    uint32_t marks[tile_len / 32];
    uint16_t positions[tile_len + 1];
};
static_assert(tile_len <= thresh_impl::marked_part, "a tile's positions are listed in one go");

// The samples a scan reads: cf32 in place, or a stored format a tile at a
// time through the row's kernels for it.
struct input {
    const unsigned char *bytes;
    uint32_t sample_bytes;
    const thresh_impl::stored_kernels *stored;  // null for cf32
    uint32_t (*pack_sparse)(const unsigned char *, const uint16_t *, uint32_t, uint32_t, float *, uint32_t *,
                            uint32_t);

    input(const thresh_impl::kernel_row &row, const void *samples, thresh_format format)
        : bytes(static_cast<const unsigned char *>(samples)),
          sample_bytes(format == THRESH_CI16 ? 4 : format == THRESH_CF32 ? 8 : 2),
          stored(format == THRESH_CU8    ? &row.cu8
                 : format == THRESH_CI8  ? &row.ci8
                 : format == THRESH_CI16 ? &row.ci16
                                         : nullptr),
          pack_sparse(format == THRESH_CU8    ? thresh_impl::pack_positions<uint8_t>
                      : format == THRESH_CI8  ? thresh_impl::pack_positions<int8_t>
                      : format == THRESH_CI16 ? thresh_impl::pack_positions<int16_t>
                                              : nullptr) {}

    // Samples per kernel call: a tile for a stored format, the kernels' own limit for cf32.
    uint64_t step() const { return stored ? tile_len : kernel_len; }

    const float *floats(uint64_t k) const { return reinterpret_cast<const float *>(bytes) + 2 * k; }

    // How many of samples k .. k + len - 1 (len <= step()) are kept.
    uint32_t count(const thresh_impl::kernel_row &row, uint64_t k, uint32_t len, float thresh_sq, tile &t) const {
        if (!stored) return row.count(floats(k), len, thresh_sq);
        return stored->count_marked(bytes + k * sample_bytes, len, thresh_sq, t.marks);
    }

    // compact_within for samples k .. k + len - 1 (len <= step()), numbered
    // from `first`, with room for `room` entries; the same contract.
    uint32_t compact(const thresh_impl::kernel_row &row, uint64_t k, uint32_t len, uint32_t first, float thresh_sq,
                     float *out_values, uint32_t *out_indices, uint32_t room, bool from_memory, tile &t) const {
        if (!stored) return thresh_impl::compact_within(row, floats(k), len, first, thresh_sq, out_values, out_indices,
                                                        room, from_memory);
        const unsigned char *at = bytes + k * sample_bytes;
        const uint32_t kept = stored->count_marked(at, len, thresh_sq, t.marks);
        if (kept == 0) return 0;
        // Up to a quarter kept, a row's own packing from the marks costs less
        // than converting and packing the whole groups that hold them.
        if (stored->pack_marked && uint64_t(kept) * 4 < len)
            return stored->pack_marked(at, len, first, t.marks, out_values, out_indices, room);
        if (uint64_t(kept) * 16 < len) {
            // Few kept: each converted and packed on its own, which costs less
            // than converting and packing the whole groups that hold them.
            thresh_impl::marked_positions(t.marks, len, t.positions);
            return pack_sparse(at, t.positions, kept, first, out_values, out_indices, room);
        }
        // Runs of words that keep any, converted in place: compact_marked reads no other word.
        const uint32_t words = (len + 31) / 32;
        for (uint32_t w = 0; w < words;) {
            if (!t.marks[w]) {
                ++w;
                continue;
            }
            uint32_t end = w + 1;
            while (end < words && t.marks[end]) ++end;
            const uint32_t lo = 32 * w, hi = std::min(32 * end, len);
            stored->convert(at + uint64_t(lo) * sample_bytes, hi - lo, t.values + 2 * lo);
            w = end;
        }
        return row.compact_marked(t.values, len, first, t.marks, out_values, out_indices, room);
    }
};

// Whether the scanner reads `format` (an enum from a C caller may hold anything).
bool known_format(thresh_format format) {
    return format == THRESH_CF32 || format == THRESH_CU8 || format == THRESH_CI8 || format == THRESH_CI16;
}

// One thread's staging: a whole share's worth of kept samples, numbered from
// the share's start (32 bits suffice) and widened when they are copied out.
struct staging_area {
    alignas(64) float values[2 * share_len];
    alignas(64) uint32_t indices[share_len];
};

// Sleeps while *word holds `expected` (a futex on Linux; elsewhere a yield).
void sleep_while(const std::atomic<uint32_t> &word, uint32_t expected) {
#ifdef __linux__
    // std::atomic::wait would do, but libstdc++ exports its waiter table from every library
    // that uses it, and this one exports its public functions only.
    static_assert(sizeof word == sizeof(uint32_t), "a futex is a 32-bit word");
    syscall(SYS_futex, reinterpret_cast<const uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
    (void)word, (void)expected;
    std::this_thread::yield();
#endif
}

// Wakes every thread sleeping on *word.
void wake_all(std::atomic<uint32_t> &word) {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}

// The team's barrier between examining the shares of a window and writing
// their results: the last thread to arrive wakes the others, which sleep in
// the meantime after a short spin. The wake is a system call, a microsecond or
// two in a virtual machine, paid by the slowest thread at every window: it is
// made only when a thread has gone to sleep.
class window_barrier {
   public:
    // Returns once all `team` threads have called it; orders every write made
    // before it by any of them before every read after it.
    void wait(int team) {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
            arrived_.store(0, std::memory_order_relaxed);
            // Sequentially consistent, with the sleepers' count and the sleepers'
            // reads of generation_: either this sees a sleeper, or the sleeper
            // sees the new generation and does not sleep.
            generation_.store(generation + 1, std::memory_order_seq_cst);
            if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_all(generation_);
            return;
        }
        // A short spin first (some tens of microseconds): on an idle machine the
        // others arrive within it, and waking from a futex costs about as much.
        for (int spin = 0; spin < spin_limit; ++spin) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (generation_.load(std::memory_order_seq_cst) == generation) sleep_while(generation_, generation);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);  // late is harmless: one wake too many
    }

   private:
    static constexpr int spin_limit = 1000;
    std::atomic<int> arrived_{0};
    std::atomic<int> sleepers_{0};  // threads that may be asleep on generation_
    std::atomic<uint32_t> generation_{0};
};

// Where a share's results go.
struct output {
    float *values;
    uint64_t *indices;
};

// The threads a call may use: the runtime's default team, capped; one in a forked child.
int default_team() { return thresh_impl::teams_allowed() ? std::clamp(omp_get_max_threads(), 1, max_team) : 1; }

// Staging for `count` threads: one heap block, aligned for huge pages when
// large and advised for them. Untouched until a scan keeps something: a scan
// that keeps little faults in only the pages it writes.
staging_area *allocate_staging(int count, void **memory) {
    const size_t bytes = size_t(count) * sizeof(staging_area);
    *memory = std::malloc(bytes + huge_page);
    if (!*memory) return nullptr;
    const auto at = (reinterpret_cast<uintptr_t>(*memory) + huge_page - 1) & ~uintptr_t(huge_page - 1);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void *>(at), bytes & ~(huge_page - 1), MADV_HUGEPAGE);  // advice only
#endif
    return reinterpret_cast<staging_area *>(at);
}

// out[m] = number + local[m]: 32-bit share-relative numbers to 64-bit sample numbers.
void widen(const uint32_t *local, uint32_t count, uint64_t number, uint64_t *out) {
    for (uint32_t m = 0; m < count; ++m) out[m] = number + local[m];
}

// Calls whose input is at least this long stream: their input comes from
// memory, so the staging compaction asks for samples ahead of the ones it packs,
// and their output outgrows the caches, so the staged numbers go out with
// streaming stores, since a plain store would first read every output line it
// writes. The values do too where those copied out together are few (under
// a sixteenth of a share); where there are more they keep a plain copy, since
// streaming them was much slower on one of the machines measured
// (docs/performance.md).
constexpr uint64_t stream_from = uint64_t(4) << 20;  // samples (32 MiB)
constexpr uint32_t stream_values_below = share_len / 16;  // kept samples copied out together

#ifdef __SSE2__
// memcpy of `count` samples' values to out_values, with streaming stores
// past the first 16-byte boundary: two samples a store. Values not 8-byte
// aligned (a float array may start anywhere) take a plain copy.
void stream_values(const float *values, uint32_t count, float *out_values) {
    uint32_t m = 0;
    if (reinterpret_cast<uintptr_t>(out_values) % 8 != 0) m = count;
    else if (reinterpret_cast<uintptr_t>(out_values) % 16 != 0 && count > 0) m = 1;
    thresh_impl::copy_bytes(out_values, values, 2 * sizeof(float) * m);
    for (; count - m >= 2; m += 2) _mm_stream_ps(out_values + 2 * m, _mm_loadu_ps(values + 2 * m));
    std::memcpy(out_values + 2 * m, values + 2 * m, 2 * sizeof(float) * (count - m));
}
#endif

// The staged values and widened numbers of `count` kept samples to their place
// in the output, with streaming stores when `streaming` (the values only
// where they are few).
void copy_out(const float *values, const uint32_t *local, uint32_t count, uint64_t number, bool streaming,
              float *out_values, uint64_t *out_indices) {
#ifdef __SSE2__
    if (streaming) {
        if (count < stream_values_below)
            stream_values(values, count, out_values);
        else
            thresh_impl::copy_bytes(out_values, values, 2 * sizeof(float) * count);
        // Plain stores up to a 16-byte boundary, then four numbers at a time:
        // zero-extended to 64 bits in two registers, the share's number added.
        uint32_t m = 0;
        for (; m < count && reinterpret_cast<uintptr_t>(out_indices + m) % 16 != 0; ++m)
            out_indices[m] = number + local[m];
        const __m128i base = _mm_set1_epi64x(int64_t(number)), zero = _mm_setzero_si128();
        for (; count - m >= 4; m += 4) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(local + m));
            auto *to = reinterpret_cast<__m128i *>(out_indices + m);
            _mm_stream_si128(to, _mm_add_epi64(_mm_unpacklo_epi32(four, zero), base));
            _mm_stream_si128(to + 1, _mm_add_epi64(_mm_unpackhi_epi32(four, zero), base));
        }
        for (; m < count; ++m) out_indices[m] = number + local[m];
        _mm_sfence();  // streaming stores are weakly ordered: finish them before the results are handed over
        return;
    }
#else
    (void)streaming;
#endif
    thresh_impl::copy_bytes(out_values, values, 2 * sizeof(float) * count);
    widen(local, count, number, out_indices);
}

// The kept samples among samples from .. from + n - 1 of the input, any n.
uint64_t count_kept(const thresh_impl::kernel_row &row, const input &in, uint64_t from, uint64_t n,
                    float thresh_sq) {
    tile scratch;
    uint64_t kept = 0;
    for (uint64_t at = 0; at < n; at += in.step())
        kept += in.count(row, from + at, uint32_t(std::min(in.step(), n - at)), thresh_sq, scratch);
    return kept;
}

// A piece's kept samples (from .. from + len - 1 of the input) into the
// thread's staging from entry `used` on, numbered from `number` (the piece's
// place in its share); returns the count.
uint32_t stage_piece(const thresh_impl::kernel_row &row, const input &in, uint64_t from, uint32_t len,
                     uint32_t number, float thresh_sq, staging_area *staging, uint32_t used, bool from_memory) {
    tile scratch;
    uint32_t kept = 0;
    for (uint64_t at = 0; at < len; at += in.step()) {
        const uint32_t part = uint32_t(std::min<uint64_t>(in.step(), len - at));
        const uint32_t to = used + kept;
        // The staging is the library's own, share_len entries: the row may store
        // whole vectors anywhere in the rest of it.
        kept += in.compact(row, from + at, part, number + uint32_t(at), thresh_sq,
                           staging->values + 2 * uint64_t(to), staging->indices + to, share_len - to, from_memory,
                           scratch);
    }
    return kept;
}

// The heap-free second step: compacts a share straight into the output, the
// values in place and the indices through a small stack area, writing at most
// `room` kept samples and reading no further once `room` are written. Where
// less than a whole part's worth of room is left, the values go through the
// stack too, so the bound holds even if the samples changed since they were counted.
void compact_in_place(const thresh_impl::kernel_row &row, const input &in, uint64_t from, uint64_t len,
                      uint64_t number, float thresh_sq, uint64_t room, output out) {
    static_assert(stack_len <= tile_len, "a part is one tile");
    uint32_t local[stack_len];
    float local_values[2 * stack_len];
    tile scratch;
    for (uint64_t at = 0; at < len && room > 0; at += stack_len) {
        const uint32_t part = uint32_t(std::min<uint64_t>(stack_len, len - at));
        const bool direct = part <= room;
        // Numbered from `at` in 32 bits and widened with number + at: exact for any share length.
        // Either way both outputs have room for `part` entries, all of them this share's own.
        uint32_t got = in.compact(row, from + at, part, 0, thresh_sq, direct ? out.values : local_values, local, part,
                                  false, scratch);
        got = uint32_t(std::min<uint64_t>(got, room));
        if (!direct) thresh_impl::copy_bytes(out.values, local_values, 2 * sizeof(float) * got);
        widen(local, got, number + at, out.indices);
        out.values += 2 * uint64_t(got);
        out.indices += got;
        room -= got;
    }
}

// What the team shares in a window: how many pieces of each share have been
// taken and each piece's count; two of each, taken in turn by window (a
// thread may work on the next window while a slower one still reads this
// window's counts).
struct window_state {
    std::atomic<uint32_t> taken[2][max_team];
    uint32_t counts[2][max_pieces];
    window_barrier barrier;
    window_state() {
        for (auto &window : taken)
            for (auto &share : window) share.store(0, std::memory_order_relaxed);
    }
};

// A piece a thread took: its number in the window and where its kept samples start in the staging.
struct taken_piece {
    uint32_t number;
    uint32_t staged_at;
};

// One thread's part of a scan: in every window, its share's pieces and any it
// takes from slower threads' shares, then their results.
// Every thread of the team runs it with the same arguments but `t`.
uint64_t scan_windows(const thresh_impl::kernel_row &row, staging_area *staging, const input &in,
                      uint64_t n, uint64_t first, float thresh_sq, uint64_t capacity, output out,
                      int t, int team, window_state &state) {
    const uint64_t window = uint64_t(team) * share_len;
    const bool streaming = n >= stream_from;
    const uint32_t per_share = pieces_per_share(team), piece_len = share_len / per_share;
    taken_piece mine[max_taken];
    uint64_t kept_before = 0;
    uint64_t w = 0;
    for (uint64_t done = 0; done < n; done += window, ++w) {
        const uint64_t len = std::min(window, n - done);
        const uint64_t share = (len + team - 1) / team;
        const auto share_start = [&](int u) { return std::min(uint64_t(u) * share, len); };
        const auto share_end = [&](int u) { return std::min(share_start(u) + share, len); };
        const auto pieces_of = [&](int u) {
            return uint32_t((share_end(u) - share_start(u) + piece_len - 1) / piece_len);
        };
        // The samples of the piece of share u that starts at `at` in the window.
        const auto piece_part = [&](int u, uint64_t at) {
            return uint32_t(std::min<uint64_t>(piece_len, share_end(u) - at));
        };
        uint32_t *counts = state.counts[w & 1];
        std::atomic<uint32_t> *taken = state.taken[w & 1];

        // This thread's own share first, a piece at a time, then what is left
        // of the others'. A thread takes a piece of another's share only with
        // a scanner (without one, the piece's results would cost a second
        // read) and while its staging has room for the piece kept whole.
        uint32_t count = 0, used = 0;
        for (int k = 0; k < team; ++k) {
            const int u = (t + k) % team;
            const uint32_t pieces = pieces_of(u);
            while (count < max_taken && (k == 0 || (staging && share_len - used >= piece_len))) {
                const uint32_t p = taken[u].fetch_add(1, std::memory_order_relaxed);
                if (p >= pieces) break;
                const uint64_t at = share_start(u) + uint64_t(p) * piece_len;
                const uint32_t part = piece_part(u, at);
                const uint32_t kept = staging ? stage_piece(row, in, done + at, part, p * piece_len, thresh_sq,
                                                            staging, used, streaming)
                                              : uint32_t(count_kept(row, in, done + at, part, thresh_sq));
                counts[u * per_share + p] = kept;
                mine[count++] = {u * per_share + p, used};
                used += kept;
            }
        }
        state.barrier.wait(team);
        // Every thread has stopped taking this window's pieces: the share's
        // counter is free until the window after next, which starts after the next barrier.
        taken[t].store(0, std::memory_order_relaxed);

        // The results of this thread's pieces, where the counts before them
        // place them: each run of pieces of one share that follow one another
        // copied out as one (a thread takes a share's pieces in order and
        // stages them one after another).
        std::sort(mine, mine + count, [](const taken_piece &a, const taken_piece &b) { return a.number < b.number; });
        uint64_t offset = kept_before;
        for (uint32_t j = 0, u = 0; u < uint32_t(team); ++u) {
            for (uint32_t p = 0, pieces = pieces_of(int(u)); p < pieces;) {
                const uint32_t g = u * per_share + p;
                if (j == count || mine[j].number != g) {  // another thread's piece
                    offset += counts[g];
                    ++p;
                    continue;
                }
                uint32_t e = j + 1, run = counts[g];
                for (; staging && e < count && mine[e].number == g + (e - j) && p + (e - j) < pieces; ++e)
                    run += counts[mine[e].number];
                const uint64_t at = share_start(int(u)) + uint64_t(p) * piece_len;
                if (run > 0 && offset < capacity) {
                    const uint64_t room = std::min<uint64_t>(run, capacity - offset);
                    const output to = {out.values + 2 * offset, out.indices + offset};
                    if (staging)  // numbered from the share's start
                        copy_out(staging->values + 2 * uint64_t(mine[j].staged_at),
                                 staging->indices + mine[j].staged_at, uint32_t(room),
                                 first + done + share_start(int(u)), streaming, to.values, to.indices);
                    else  // a run of one piece
                        compact_in_place(row, in, done + at, piece_part(int(u), at), first + done + at, thresh_sq,
                                         room, to);
                }
                offset += run;
                p += e - j;
                j = e;
            }
        }
        kept_before = offset;
    }
    return kept_before;
}

}  // namespace

struct thresh_scanner {
    staging_area *staging;  // staging_count threads' staging, inside memory
    int staging_count;
    void *memory;            // what malloc returned for the staging
    std::atomic<bool> busy;  // a call is using the staging
};

extern "C" {

thresh_scanner *thresh_scanner_new(void) {
    void *memory = std::malloc(sizeof(thresh_scanner));
    if (!memory) return nullptr;
    auto *scanner = new (memory) thresh_scanner{nullptr, 0, nullptr, false};
    scanner->staging_count = default_team();
    scanner->staging = allocate_staging(scanner->staging_count, &scanner->memory);
    if (!scanner->staging) {
        std::free(scanner);
        return nullptr;
    }
    return scanner;
}

void thresh_scanner_free(thresh_scanner *scanner) {
    if (!scanner) return;
    std::free(scanner->memory);
    scanner->~thresh_scanner();
    std::free(scanner);
}

uint64_t thresh_scan(thresh_scanner *scanner, const float *samples, uint64_t n, uint64_t first,
                     float threshold, float *out_values, uint64_t *out_indices) {
    return thresh_scan_bounded(scanner, samples, n, first, threshold, UINT64_MAX, out_values, out_indices);
}

// A scan of samples in any format the scanner reads: thresh_scan_format_bounded
// for a format already checked.
static uint64_t scan(thresh_scanner *scanner, const void *samples, thresh_format format, uint64_t n,
                     uint64_t first, float threshold, uint64_t capacity, float *out_values, uint64_t *out_indices) {
    if (n == 0) return 0;
    const float thresh_sq = threshold * threshold;  // squared once, in single precision
    const thresh_impl::kernel_row &row = thresh_impl::active_row();
    // A scanner another call is using would have its staging overwritten or
    // freed under that call: this one runs as without a scanner instead.
    if (scanner && scanner->busy.exchange(true, std::memory_order_acquire)) scanner = nullptr;
    const input in(row, samples, format);

    int team = n < parallel_from ? 1 : default_team();
    if (scanner && team > scanner->staging_count) {
        // The team grew since the scanner was made: grow the staging with it,
        // or, when memory is short, run on as many threads as there is staging.
        void *memory;
        if (staging_area *grown = allocate_staging(team, &memory)) {
            std::free(scanner->memory);
            scanner->staging = grown;
            scanner->memory = memory;
            scanner->staging_count = team;
        } else {
            team = scanner->staging_count;
        }
    }

    window_state state;
    uint64_t total = 0;
    const output out = {out_values, out_indices};
#pragma omp parallel num_threads(team) if (team > 1)
    {
        const int t = omp_get_thread_num(), size = omp_get_num_threads();
        const uint64_t kept = scan_windows(row, scanner ? &scanner->staging[t] : nullptr, in, n,
                                           first, thresh_sq, capacity, out, t, size, state);
        if (t == 0) total = kept;  // every thread sums the same counts
    }
    if (scanner) scanner->busy.store(false, std::memory_order_release);
    return total;
}

// thresh_count_format for a format already checked.
static uint64_t count(const void *samples, thresh_format format, uint64_t n, float threshold) {
    const float thresh_sq = threshold * threshold;
    const thresh_impl::kernel_row &row = thresh_impl::active_row();
    const input in(row, samples, format);
    uint64_t total = 0;
#pragma omp parallel reduction(+ : total) if (n >= parallel_from && thresh_impl::teams_allowed())
    {
        const uint64_t team = uint64_t(omp_get_num_threads()), t = uint64_t(omp_get_thread_num());
        const uint64_t lo = n / team * t + std::min(t, n % team), len = n / team + (t < n % team);
        total += count_kept(row, in, lo, len, thresh_sq);
    }
    return total;
}

uint64_t thresh_scan_bounded(thresh_scanner *scanner, const float *samples, uint64_t n, uint64_t first,
                             float threshold, uint64_t capacity, float *out_values, uint64_t *out_indices) {
    return scan(scanner, samples, THRESH_CF32, n, first, threshold, capacity, out_values, out_indices);
}

uint64_t thresh_count(const float *samples, uint64_t n, float threshold) {
    return count(samples, THRESH_CF32, n, threshold);
}

uint64_t thresh_scan_format(thresh_scanner *scanner, const void *samples, uint64_t n, uint64_t first,
                            thresh_format format, float threshold, float *out_values, uint64_t *out_indices) {
    return thresh_scan_format_bounded(scanner, samples, n, first, format, threshold, UINT64_MAX, out_values,
                                      out_indices);
}

uint64_t thresh_scan_format_bounded(thresh_scanner *scanner, const void *samples, uint64_t n, uint64_t first,
                                    thresh_format format, float threshold, uint64_t capacity, float *out_values,
                                    uint64_t *out_indices) {
    if (!known_format(format)) return THRESH_BAD_FORMAT;
    return scan(scanner, samples, format, n, first, threshold, capacity, out_values, out_indices);
}

uint64_t thresh_count_format(const void *samples, uint64_t n, thresh_format format, float threshold) {
    if (!known_format(format)) return THRESH_BAD_FORMAT;
    return count(samples, format, n, threshold);
}

}  // extern "C"
