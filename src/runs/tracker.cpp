// The run tracker: kept samples merged into runs across calls, each run written
// by the call that decides it. Positions count samples from the stream's first
// one, so numbering may wrap modulo 2^64 while positions only grow. A run's
// figures are carried from call to call and added in sample order, so they are
// the same bytes however the stream is cut.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runs/tracker.h"
#include "scan/scheduling.h"
#include "thresh/thresh.h"

namespace {

// Samples per thresh_scan call of thresh_tracker_scan: a block, the scanner's
// design point, so that a long call wakes the team seldom.
constexpr uint64_t slice_len = THRESH_BLOCK_LEN;

// |z|^2 of a sample fed without its values.
constexpr double unknown = std::numeric_limits<double>::quiet_NaN();

// |z|^2 in double: each product of floats is exact, the sum rounded once.
inline double power(const float *samples, uint64_t k) {
    const double x = samples[2 * k], y = samples[2 * k + 1];
    return x * x + y * y;
}

}  // namespace

struct thresh_tracker {
    uint64_t gap;
    uint64_t origin;  // number of the stream's first sample
    uint64_t pos;     // samples taken: the position of the next one
    bool open;
    uint64_t start, last;      // positions of the open run's first and last kept samples
    double sum, peak;          // over the open run's samples up to position pos - 1
    double run_sum, run_peak;  // the same up to `last`: the run as it would end now
    // thresh_tracker_scan's last slice: kept numbers found with `scanned_with`
    // up to position scanned_to, of which those from scan_next on are not taken.
    float *values;
    uint64_t *indices;
    uint64_t scan_next, scan_count, scanned_to;
    float scanned_with;
};

namespace {

// The open run as it would end now.
thresh_run run_of(const thresh_tracker &t) {
    const uint64_t length = t.last - t.start + 1;
    return {t.origin + t.start, length, t.run_peak, t.run_sum / static_cast<double>(length)};
}

// Adds samples from .. to-1 of the call to the open run's running figures.
void accumulate(thresh_tracker &t, const float *samples, uint64_t from, uint64_t to) {
    if (from >= to) return;
    if (!samples) {
        t.sum += unknown;  // the peak skips NaN, so it stays
        return;
    }
    double sum = t.sum, peak = t.peak;
    for (uint64_t k = from; k < to; ++k) {
        const double p = power(samples, k);
        sum += p;
        if (p > peak || std::isnan(peak)) peak = p;
    }
    t.sum = sum;
    t.peak = peak;
}

// Call offset of the sample that decides the open run when it arrives not kept:
// gap + 1 past its last kept one. `base` is the position of the call's first
// sample; UINT64_MAX (past every call) when the gap reaches beyond any stream.
uint64_t decision(const thresh_tracker &t, uint64_t base) {
    if (t.last >= base) {
        const uint64_t after = t.last - base + 1;
        return t.gap > UINT64_MAX - after ? UINT64_MAX : after + t.gap;
    }
    return t.gap - (base - t.last - 1);  // a run still open has seen at most gap since
}

// The feed proper, on checked arguments. With `later`, kept numbers past the n
// samples are left for the next call instead of being an error.
int take(thresh_tracker &t, const float *samples, uint64_t n, const uint64_t *kept, uint64_t kept_count,
         thresh_run *out, uint64_t capacity, bool later, thresh_fed &fed) {
    const uint64_t base = t.pos, first = t.origin + base;
    uint64_t at = 0;       // samples taken
    uint64_t covered = 0;  // samples below this offset are in the open run's figures
    uint64_t j = 0, written = 0;
    int status = THRESH_TRACKER_DONE;
    for (;;) {
        bool have = j < kept_count;
        uint64_t k = 0;
        if (have) {
            k = kept[j] - first;
            if (later && k >= n) {
                have = false;
            } else if (k < at || k >= n) {
                status = THRESH_TRACKER_INVALID;
                break;
            }
        }
        if (t.open) {
            const uint64_t d = decision(t, base);
            if (have && k <= d) {  // joins: the samples between become the run's
                accumulate(t, samples, covered, k + 1);
                t.last = base + k;
                t.run_sum = t.sum;
                t.run_peak = t.peak;
                covered = at = k + 1;
                ++j;
                continue;
            }
            if (d >= n) {  // undecided through the end of the call
                at = n;
                break;
            }
            if (written == capacity) {
                at = d;
                status = THRESH_TRACKER_FULL;
                break;
            }
            out[written++] = run_of(t);
            t.open = false;
            at = d + 1;
            continue;
        }
        if (!have) {
            at = n;
            break;
        }
        const double p = samples ? power(samples, k) : unknown;
        t.open = true;
        t.start = t.last = base + k;
        t.sum = t.peak = t.run_sum = t.run_peak = p;
        covered = at = k + 1;
        ++j;
    }
    // Samples taken after the last kept one may still join the run: a later
    // call no longer has them.
    if (t.open) accumulate(t, samples, covered, at);
    t.pos = base + at;
    fed = {at, j, written};
    return status;
}

// Whether a call of n samples fits in what is left of the stream.
bool room_for(const thresh_tracker &t, uint64_t n) { return n <= UINT64_MAX - t.pos; }

}  // namespace

int thresh_impl::tracker_scan(thresh_tracker *tracker, thresh_scanner *scanner, const float *samples, uint64_t n,
                              float threshold, const piece_hook *hook, thresh_run *out, uint64_t capacity,
                              thresh_fed *fed, uint64_t *scanned_end) {
    if (!tracker || !fed || !room_for(*tracker, n) || (!samples && n) || (!out && capacity))
        return THRESH_TRACKER_INVALID;
    thresh_tracker &t = *tracker;
    *scanned_end = t.origin + t.pos;
    *fed = {0, 0, 0};
    int status = THRESH_TRACKER_DONE;
    while (fed->samples < n && status == THRESH_TRACKER_DONE) {
        const float *at = samples + 2 * fed->samples;
        const uint64_t left = n - fed->samples;
        // A stopped call's slice is not scanned again, unless the threshold moved.
        if (!(t.scanned_to > t.pos && std::memcmp(&t.scanned_with, &threshold, sizeof threshold) == 0)) {
            const uint64_t len = left < slice_len ? left : slice_len;
            t.scan_count = scan_samples(scanner, at, THRESH_CF32, len, t.origin + t.pos, threshold, UINT64_MAX,
                                        t.values, t.indices, hook);
            t.scan_next = 0;
            t.scanned_to = t.pos + len;
            t.scanned_with = threshold;
            *scanned_end = t.origin + t.scanned_to;
        }
        const uint64_t scanned = t.scanned_to - t.pos, len = left < scanned ? left : scanned;
        thresh_fed part;
        status = take(t, at, len, t.indices + t.scan_next, t.scan_count - t.scan_next, out + fed->runs,
                      capacity - fed->runs, true, part);
        t.scan_next += part.kept;
        fed->samples += part.samples;
        fed->kept += part.kept;
        fed->runs += part.runs;
    }
    return status;
}

extern "C" {

thresh_tracker *thresh_tracker_new(uint64_t gap, uint64_t first) {
    auto *t = static_cast<thresh_tracker *>(std::malloc(sizeof(thresh_tracker)));
    if (!t) return nullptr;
    void *memory = std::malloc(slice_len * (2 * sizeof(float) + sizeof(uint64_t)));
    if (!memory) {
        std::free(t);
        return nullptr;
    }
    *t = {};
    t->gap = gap;
    t->origin = first;
    t->indices = static_cast<uint64_t *>(memory);
    t->values = reinterpret_cast<float *>(t->indices + slice_len);
    return t;
}

void thresh_tracker_free(thresh_tracker *tracker) {
    if (!tracker) return;
    std::free(tracker->indices);
    std::free(tracker);
}

int thresh_tracker_feed(thresh_tracker *tracker, const float *samples, uint64_t n, const uint64_t *kept,
                        uint64_t kept_count, thresh_run *out, uint64_t capacity, thresh_fed *fed) {
    if (!tracker || !fed || !room_for(*tracker, n) || (!kept && kept_count) || (!out && capacity))
        return THRESH_TRACKER_INVALID;
    tracker->scanned_to = 0;  // the caller's kept numbers replace any the scan found
    return take(*tracker, samples, n, kept, kept_count, out, capacity, false, *fed);
}

int thresh_tracker_scan(thresh_tracker *tracker, thresh_scanner *scanner, const float *samples, uint64_t n,
                        float threshold, thresh_run *out, uint64_t capacity, thresh_fed *fed) {
    uint64_t scanned_end;
    return thresh_impl::tracker_scan(tracker, scanner, samples, n, threshold, nullptr, out, capacity, fed,
                                     &scanned_end);
}

int thresh_tracker_flush(thresh_tracker *tracker, thresh_run *out) {
    if (!tracker || !out || !tracker->open) return 0;
    *out = run_of(*tracker);
    tracker->open = false;
    return 1;
}

int thresh_tracker_finish(thresh_tracker *tracker, thresh_run *out) { return thresh_tracker_flush(tracker, out); }

int thresh_tracker_peek(const thresh_tracker *tracker, thresh_run *out) {
    if (!tracker || !out || !tracker->open) return 0;
    *out = run_of(*tracker);
    return 1;
}

uint64_t thresh_tracker_next(const thresh_tracker *tracker) {
    return tracker ? tracker->origin + tracker->pos : 0;
}

}  // extern "C"
