// The noise floor of a stream: floor windows at fixed sample numbers, each one's
// estimate, the floor each window's threshold comes from, and the scan through
// a tracker with each window's threshold. Only the estimates of the last
// windows are kept, so a floor runs for ever in constant memory.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "floor/measure.h"
#include "runs/tracker.h"
#include "scan/scheduling.h"
#include "thresh/thresh.h"

using namespace thresh_floor_detail;

namespace {

constexpr float none = std::numeric_limits<float>::quiet_NaN();

// Windows whose figures are kept; a power of two, above the three the floor rule reads.
constexpr uint64_t kept_windows = 64;

// One measured window's figures.
struct window_record {
    uint64_t index = UINT64_MAX;  // which window these are; UINT64_MAX: none yet
    uint64_t measured = 0;
    float n0 = none;      // its estimate
    float latest = none;  // the latest estimate at or before it
};


// The datatype the scanner reads as each thresh_format.
int datatype_of(thresh_format format) {
    for (int d = 0; d < THRESH_DATATYPE_COUNT; ++d)
        if (thresh_datatype_format(static_cast<thresh_datatype>(d)) == static_cast<int>(format)) return d;
    return -1;
}

}  // namespace

struct thresh_floor {
    uint64_t window;
    uint64_t first;  // number of the stream's first sample
    uint64_t next;   // number of the next sample to measure
    double log_inverse_pfa;
    bool ended;
    window_measure open;  // the window holding `next`, measured so far
    window_record records[kept_windows];  // by index mod kept_windows
    uint64_t first_estimated;              // the first window with an estimate; UINT64_MAX: none yet
    float first_estimate;
    float latest;                          // the latest estimate so far
    float guess;                           // the latest median power: where the next is looked for first
};

namespace {

uint64_t window_of(const thresh_floor &f, uint64_t sample) { return sample / f.window; }

// The record of window k when it is still kept, else null.
const window_record *record(const thresh_floor &f, uint64_t k) {
    const window_record &r = f.records[k % kept_windows];
    return r.index == k ? &r : nullptr;
}

// Estimates the window being measured from what it holds and records it.
void close_open_window(thresh_floor &f, uint64_t k) {
    window_record r;
    r.index = k;
    r.measured = f.open.finite;
    float median;
    if (f.open.median(f.next, &median)) {
        f.guess = median;
        r.n0 = n0_of_median(median);
        f.latest = r.n0;
        if (f.first_estimated == UINT64_MAX) {
            f.first_estimated = k;
            f.first_estimate = r.n0;
        }
    }
    r.latest = f.latest;
    f.records[k % kept_windows] = r;
    f.open.clear(f.guess, f.next);
}

// Windows measured whole (or up to the stream's end): those below this index.
uint64_t measured_windows(const thresh_floor &f) {
    const uint64_t k = window_of(f, f.next);
    return f.ended ? k + 1 : k;
}

// Whether window k's floor is known, and then the floor (NaN: none).
bool floor_of(const thresh_floor &f, uint64_t k, float *floor) {
    const uint64_t first_window = window_of(f, f.first);
    const uint64_t done = measured_windows(f);
    if (k > done) return false;
    float found[3];
    int count = 0;
    for (uint64_t j = k; j > first_window && k - j < 3;) {
        --j;
        const window_record *r = record(f, j);
        if (!r) return false;  // dropped: too far behind
        if (!std::isnan(r->n0)) found[count++] = r->n0;
    }
    if (count > 0) {
        // The lower median of up to three: sorted by hand.
        for (int a = 1; a < count; ++a)
            for (int b = a; b > 0 && found[b] < found[b - 1]; --b) std::swap(found[b], found[b - 1]);
        *floor = found[(count - 1) / 2];
        return true;
    }
    if (k > first_window) {
        const window_record *r = record(f, k - 1);
        if (!r) return false;
        if (!std::isnan(r->latest)) {
            *floor = r->latest;
            return true;
        }
    }
    // No estimate before k: the stream's first one, once it is known.
    if (f.first_estimated != UINT64_MAX) {
        *floor = f.first_estimate;
        return true;
    }
    if (f.ended) {
        *floor = none;
        return true;
    }
    return false;
}

// The number below which every sample's threshold is known.
uint64_t ready_of(const thresh_floor &f) {
    if (f.ended) return f.next;
    float floor;
    const uint64_t k = window_of(f, f.next);
    // Window k+1 is known once k is measured whole; window k once k-1 is.
    if (!floor_of(f, k, &floor)) return f.first;
    const uint64_t end = (k + 1) * f.window;  // may exceed 2^64 - 1 only near the end of numbering
    return end / f.window == k + 1 ? end : UINT64_MAX;
}

// Measures n samples fed at f.next, window by window.
template <class Measure>
void measure(thresh_floor &f, uint64_t n, Measure &&add) {
    uint64_t k = 0;
    while (n - k > 0) {
        const uint64_t s = f.next;
        const uint64_t w = window_of(f, s);
        const uint64_t to_end = (w + 1) * f.window - s;
        const uint64_t take = std::min(to_end, n - k);
        add(k, take, s);
        f.next = s + take;
        k += take;
        if (take == to_end) close_open_window(f, w);
    }
}

bool fits(const thresh_floor &f, uint64_t n) { return UINT64_MAX - f.next >= n; }

// Measures n samples stored as `dt`, numbered from `number`, into m: only the
// measured groups converted, a group at a time.
void measure_stored(window_measure &m, const unsigned char *stored, uint64_t n, uint64_t number, thresh_datatype dt) {
    const uint64_t bytes = thresh_datatype_bytes(dt);
    float converted[2 * group];
    uint64_t j = 0;
    while (n - j > 0) {
        const uint64_t offset = (number + j) % period;
        if (offset >= group) {
            j += std::min(period - offset, n - j);
            continue;
        }
        const uint64_t g = std::min(group - offset, n - j);
        thresh_convert(dt, stored + j * bytes, g, converted);
        m.add(converted, g, number + j);
        j += g;
    }
}

// What the scan's pieces are measured into: the open window, from `from` (the
// samples before it are measured already) to `to` (its end).
struct measuring {
    window_measure *open;
    uint64_t from, to;
};

// piece_hook's call: measures the part of a piece the open window still lacks.
void measure_piece(void *context, const float *samples, uint64_t n, uint64_t number) {
    const auto &m = *static_cast<const measuring *>(context);
    const uint64_t lo = std::max(number, m.from), hi = std::min(number + n, m.to);
    if (lo < hi) m.open->add(samples + 2 * (lo - number), hi - lo, lo, true);
}

}  // namespace

extern "C" {

int thresh_floor_estimate(const float *samples, uint64_t n, uint64_t first, float *n0, uint64_t *measured) {
    return thresh_floor_estimate_format(samples, n, first, THRESH_CF32, n0, measured);
}

int thresh_floor_estimate_format(const void *samples, uint64_t n, uint64_t first, thresh_format format, float *n0,
                                 uint64_t *measured) {
    // Numbers past 2^64 - 1 would wrap the count of the samples measured.
    const int datatype = datatype_of(format);
    if (!n0 || !measured || (!samples && n > 0) || UINT64_MAX - first < n || datatype < 0) return THRESH_EINVAL;
    window_measure m;
    if (!m.reserve(n)) return THRESH_ENOMEM;
    m.clear(0.0f, first);
    if (format == THRESH_CF32 && reinterpret_cast<uintptr_t>(samples) % alignof(float) == 0)
        m.add(static_cast<const float *>(samples), n, first);
    else  // any alignment, as every stored format
        measure_stored(m, static_cast<const unsigned char *>(samples), n, first, static_cast<thresh_datatype>(datatype));
    float median;
    *measured = m.finite;
    *n0 = m.median(first + n, &median) ? n0_of_median(median) : none;
    m.release();
    return THRESH_OK;
}

int thresh_floor_threshold(float n0, double pfa, float *threshold, float *threshold_sq) {
    if (!threshold || !threshold_sq || !(pfa > 0 && pfa < 1) || !(n0 >= 0)) return THRESH_EINVAL;
    threshold_for(n0, -std::log(pfa), threshold, threshold_sq);
    return THRESH_OK;
}

int thresh_floor_new(uint64_t window, double pfa, uint64_t first, thresh_floor **out) {
    if (!out || window == 0 || window % THRESH_FLOOR_WINDOW_STEP != 0 || !(pfa > 0 && pfa < 1))
        return THRESH_EINVAL;
    auto *f = static_cast<thresh_floor *>(std::malloc(sizeof(thresh_floor)));
    if (!f) return THRESH_ENOMEM;
    new (f) thresh_floor{};
    if (!f->open.reserve(window)) {
        std::free(f);
        return THRESH_ENOMEM;
    }
    f->open.clear(0.0f, first);
    f->window = window;
    f->first = f->next = first;
    f->log_inverse_pfa = -std::log(pfa);
    f->ended = false;
    f->first_estimated = UINT64_MAX;
    f->first_estimate = f->latest = none;
    f->guess = 0;
    *out = f;
    return THRESH_OK;
}

void thresh_floor_free(thresh_floor *floor) {
    if (!floor) return;
    floor->open.release();
    std::free(floor);
}

int thresh_floor_feed(thresh_floor *floor, const float *samples, uint64_t n) {
    if (!floor || (!samples && n > 0) || floor->ended || !fits(*floor, n)) return THRESH_EINVAL;
    measure(*floor, n, [&](uint64_t k, uint64_t take, uint64_t s) { floor->open.add(samples + 2 * k, take, s); });
    return THRESH_OK;
}

int thresh_floor_feed_format(thresh_floor *floor, const void *samples, uint64_t n, thresh_format format) {
    const int datatype = datatype_of(format);
    if (!floor || (!samples && n > 0) || floor->ended || !fits(*floor, n) || datatype < 0) return THRESH_EINVAL;
    const auto dt = static_cast<thresh_datatype>(datatype);
    const auto *stored = static_cast<const unsigned char *>(samples);
    const uint64_t bytes = thresh_datatype_bytes(dt);
    measure(*floor, n, [&](uint64_t k, uint64_t take, uint64_t s) {
        measure_stored(floor->open, stored + k * bytes, take, s, dt);
    });
    return THRESH_OK;
}

int thresh_floor_end(thresh_floor *floor) {
    if (!floor) return THRESH_EINVAL;
    if (floor->ended) return THRESH_OK;
    // A window measured whole was closed when its last sample came.
    if (floor->next % floor->window != 0 || floor->next == floor->first)
        close_open_window(*floor, window_of(*floor, floor->next));
    floor->ended = true;
    return THRESH_OK;
}

int thresh_floor_ready(const thresh_floor *floor, uint64_t *next, uint64_t *ready) {
    if (!floor || !next || !ready) return THRESH_EINVAL;
    *next = floor->next;
    *ready = ready_of(*floor);
    return THRESH_OK;
}

int thresh_floor_window(const thresh_floor *floor, uint64_t sample, thresh_floor_info *info) {
    if (!floor || !info || sample < floor->first || sample >= ready_of(*floor)) return THRESH_EINVAL;
    const uint64_t k = window_of(*floor, sample);
    float fl;
    if (!floor_of(*floor, k, &fl)) return THRESH_EINVAL;
    const window_record *r = record(*floor, k);
    const bool open = !floor->ended && k == window_of(*floor, floor->next);
    if (!r && !open) return THRESH_EINVAL;  // dropped
    thresh_floor_info i{};
    i.index = k;
    i.measured = r ? r->measured : 0;
    i.n0 = r ? r->n0 : none;
    i.floor = fl;
    if (std::isnan(fl)) {
        i.threshold = i.threshold_sq = std::numeric_limits<float>::infinity();
    } else {
        threshold_for(fl, floor->log_inverse_pfa, &i.threshold, &i.threshold_sq);
    }
    *info = i;
    return THRESH_OK;
}

int thresh_floor_scan(thresh_floor *floor, thresh_tracker *tracker, thresh_scanner *scanner,
                      const float *samples, uint64_t n, thresh_run *out, uint64_t capacity, thresh_fed *fed) {
    if (!floor || !tracker || !fed || (!samples && n > 0) || (!out && capacity > 0)) return THRESH_EINVAL;
    const uint64_t at = thresh_tracker_next(tracker);
    if (at < floor->first || at > floor->next || UINT64_MAX - at < n) return THRESH_EINVAL;
    if (floor->ended && at + n > floor->next) return THRESH_EINVAL;
    // Samples [at, upto) measured, those not measured yet taken from this call's.
    auto measure_to = [&](uint64_t upto) {
        if (upto > floor->next) thresh_floor_feed(floor, samples + 2 * (floor->next - at), upto - floor->next);
    };
    thresh_fed total{0, 0, 0};
    int rc = THRESH_OK;
    while (n - total.samples > 0) {
        const uint64_t s = at + total.samples;
        const uint64_t w = window_of(*floor, s);
        const uint64_t window_end = s + std::min(at + n - s, floor->window - s % floor->window);
        const uint64_t next = floor->next;
        // Once its floor is known before it is measured (every window but the
        // stream's first), a window is measured by the scan as it reads it: one
        // pass over the samples. Else it is measured first, so no call outruns
        // the figures kept.
        const bool in_pass = next < window_end && window_of(*floor, next) == w && ready_of(*floor) > s;
        if (!in_pass) measure_to(window_end);
        uint64_t ready = ready_of(*floor);
        if (s >= ready) {  // the stream's first floor is not known: measure on
            measure_to(at + n);
            ready = ready_of(*floor);
            if (s >= ready) break;
        }
        thresh_floor_info info;
        if (thresh_floor_window(floor, s, &info) != THRESH_OK) {
            rc = THRESH_EINVAL;  // the tracker is too far behind the floor
            break;
        }
        const uint64_t take = std::min(window_end, ready) - s;
        thresh_fed part;
        measuring into{&floor->open, next, window_end};
        const thresh_impl::piece_hook hook{measure_piece, &into};
        uint64_t scanned_end = next;  // unless the tracker says otherwise: nothing scanned
        const int scanned = thresh_impl::tracker_scan(tracker, scanner, samples + 2 * total.samples, take,
                                                      info.threshold, in_pass ? &hook : nullptr,
                                                      out + total.runs, capacity - total.runs, &part, &scanned_end);
        if (in_pass && scanned_end > next) {
            floor->next = std::min(scanned_end, window_end);
            if (floor->next == (w + 1) * floor->window) close_open_window(*floor, w);
        }
        total.samples += part.samples;
        total.kept += part.kept;
        total.runs += part.runs;
        if (scanned != THRESH_TRACKER_DONE) break;
    }
    *fed = total;
    return rc;
}

}  // extern "C"
