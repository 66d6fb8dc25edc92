// Scanning any number of samples. Each thread of the team takes a share of a
// window of the input and examines it a piece at a time; one barrier makes
// every piece's count visible, and each thread then knows where its pieces'
// results start and writes them there. With a scanner, a thread done with its
// own share takes what is left of a slower one's, piece by piece, so a thread
// the system slows down (another process, the host) holds the team up less.
//
// With a scanner, a share is compacted into the thread's staging (staging.h)
// and copied out after the barrier, so each sample is read once. Without one,
// a share is counted and then compacted straight into place, and the input is
// read twice, but a share (4 MiB) is small enough that the second read finds
// it in the last-level cache.
//
// Barriers are kept few, and they wait without spinning (threads/barrier.h).
// The team is the library's own threads (threads/pool.h), which sleep between
// calls; its size is the scanner's (thresh_scanner_set_threads) or the
// OpenMP runtime's default.
//
// The output is the kept samples in order, so it is the same for every way
// of cutting the input into shares: the team size may change from call to call.
#include "scan/scheduling.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "kernels/copy_bytes.h"
#include "kernels/copy_out.h"
#include "kernels/dispatch.h"
#include "scan/input.h"
#include "scan/scanner.h"
#include "scan/staging.h"
#include "threads/barrier.h"
#include "threads/pool.h"
#include "threads/team.h"

namespace thresh_impl {
namespace {

// Calls this short run on the calling thread alone: not worth waking a team;
// a longer call wakes at most one thread for each this many samples, since
// each thread more is one more to wake and wait for (a 2^20-sample call on
// 15 threads took 2-8 times as long as on 8 on a shared machine).
constexpr uint64_t parallel_from = THRESH_CHUNK_LEN;
// The per-window counts live on the caller's stack, so the team is capped.
constexpr int max_team = int(THRESH_THREADS_MAX);
// A share is taken a piece at a time: a thread that is done with its own
// share takes pieces of a slower one's, so the team waits less at the barrier
// for a thread the system has slowed down. Sixteen pieces a share.
constexpr uint32_t pieces_per_share = 16;
constexpr uint32_t max_pieces = max_team * pieces_per_share;  // in a window
// Pieces a thread takes in one window at most: its own share's and three shares' worth of others'.
constexpr uint32_t max_taken = 4 * pieces_per_share;
// Kept indices the heap-free path holds on a thread's stack at a time: a tile.
constexpr uint32_t stack_len = tile_len;

// Where a share's results go.
struct output {
    float *values;
    uint64_t *indices;
};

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

// The kept samples among samples from .. from + n - 1 of the input, any n.
uint64_t count_kept(const kernel_row &row, const input &in, uint64_t from, uint64_t n,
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
uint32_t stage_piece(const kernel_row &row, const input &in, uint64_t from, uint32_t len,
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
void compact_in_place(const kernel_row &row, const input &in, uint64_t from, uint64_t len,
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
        if (!direct) copy_bytes(out.values, local_values, 2 * sizeof(float) * got);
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
    team_barrier barrier;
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
uint64_t scan_windows(const kernel_row &row, staging_area *staging, const input &in,
                      uint64_t n, uint64_t first, float thresh_sq, uint64_t capacity, output out,
                      int t, int team, window_state &state, const piece_hook *hook) {
    const uint64_t window = uint64_t(team) * share_len;
    const bool streaming = n >= stream_from;
    const uint32_t per_share = pieces_per_share, piece_len = share_len / per_share;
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
                // The piece is in this core's caches now.
                if (hook) hook->see(hook->context, in.floats(done + at), part, first + done + at);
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
                    if (staging) {  // numbered from the share's start
                        const float *values = staging->values + 2 * uint64_t(mine[j].staged_at);
                        const uint32_t *local = staging->indices + mine[j].staged_at;
                        const uint64_t number = first + done + share_start(int(u));
                        if (streaming)
                            copy_out_streaming(values, local, uint32_t(room), number, room < stream_values_below,
                                               to.values, to.indices);
                        else
                            copy_out(values, local, uint32_t(room), number, to.values, to.indices);
                    }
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

int default_team() { return teams_allowed() ? std::clamp(omp_get_max_threads(), 1, max_team) : 1; }

int call_team(const thresh_scanner *scanner, uint64_t n) {
    if (n < parallel_from) return 1;
    const int threads = scanner ? scanner->threads.load(std::memory_order_relaxed) : 0;
    const int team = threads > 0 ? std::min(threads, max_team) : default_team();
    return int(std::min<uint64_t>(uint64_t(team), n / parallel_from));
}

uint64_t scan_samples(thresh_scanner *scanner, const void *samples, thresh_format format, uint64_t n, uint64_t first,
                      float threshold, uint64_t capacity, float *out_values, uint64_t *out_indices,
                      const piece_hook *hook) {
    if (n == 0) return 0;
    if (format != THRESH_CF32) hook = nullptr;  // it reads floats
    const float thresh_sq = threshold * threshold;  // squared once, in single precision
    const kernel_row &row = active_row();
    // The scanner's team size, even when its staging is taken (below).
    int team = call_team(scanner, n);
    // A scanner another call is using would have its staging overwritten or
    // freed under that call: this one runs as without a scanner instead.
    if (scanner && scanner->busy.exchange(true, std::memory_order_acquire)) scanner = nullptr;
    const input in(row, samples, format);

    // The team grew since the scanner was made: its staging grows with it, or,
    // when memory is short, the call runs on as many threads as there is staging.
    if (scanner && !grow_staging(*scanner, team)) team = scanner->staging_count;

    window_state state;
    uint64_t total = 0;
    const output out = {out_values, out_indices};
    run_team(team, [&](int t, int size) {
        const uint64_t kept = scan_windows(row, scanner ? &scanner->staging[t] : nullptr, in, n,
                                           first, thresh_sq, capacity, out, t, size, state, hook);
        if (t == 0) total = kept;  // every thread sums the same counts
    });
    if (scanner) scanner->busy.store(false, std::memory_order_release);
    return total;
}

uint64_t count_samples(const thresh_scanner *scanner, const void *samples, thresh_format format, uint64_t n,
                       float threshold) {
    const float thresh_sq = threshold * threshold;
    const kernel_row &row = active_row();
    const input in(row, samples, format);
    std::atomic<uint64_t> total{0};
    run_team(call_team(scanner, n), [&](int t, int size) {
        const uint64_t team = uint64_t(size), u = uint64_t(t);
        const uint64_t lo = n / team * u + std::min(u, n % team), len = n / team + (u < n % team);
        total.fetch_add(count_kept(row, in, lo, len, thresh_sq), std::memory_order_relaxed);
    });
    return total.load(std::memory_order_relaxed);
}

}  // namespace thresh_impl
