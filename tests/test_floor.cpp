// The noise floor against an independent reference: each floor window's
// estimate to the bit, the threshold's rounding, the floor rule; on complex
// Gaussian noise the kept fraction at a false-alarm probability, after a step
// of the noise power, and bursts above it; the same bytes for any cut of the
// stream and at any team size (ctest runs the suite once per kernel row).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "fixtures.h"
#include "thresh/thresh.h"

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

struct floor_deleter {
    void operator()(thresh_floor *f) const { thresh_floor_free(f); }
};
using floor_ptr = std::unique_ptr<thresh_floor, floor_deleter>;
struct tracker_deleter {
    void operator()(thresh_tracker *t) const { thresh_tracker_free(t); }
};
using tracker_ptr = std::unique_ptr<thresh_tracker, tracker_deleter>;

floor_ptr make_floor(uint64_t window, double pfa, uint64_t first = 0) {
    thresh_floor *f = nullptr;
    EXPECT_EQ(thresh_floor_new(window, pfa, first, &f), THRESH_OK);
    return floor_ptr(f);
}

// ---- The reference: the definition written out plainly -------------------

bool measured(uint64_t s) { return s % 4096 < 256; }

float power(float x, float y) {
    const float xx = x * x, yy = y * y;
    return xx + yy;
}

// N0 of samples[0 .. n-1] numbered from `first`: NaN when none is measured.
float reference_n0(const float *samples, uint64_t n, uint64_t first, uint64_t *count = nullptr) {
    std::vector<float> p;
    for (uint64_t k = 0; k < n; ++k) {
        if (!measured(first + k)) continue;
        const float v = power(samples[2 * k], samples[2 * k + 1]);
        if (std::isfinite(v)) p.push_back(v);
    }
    if (count) *count = p.size();
    if (p.empty()) return nan_f;
    std::sort(p.begin(), p.end());
    return static_cast<float>(static_cast<double>(p[(p.size() - 1) / 2]) / std::numbers::ln2);
}

// The threshold for a floor, checked by its defining property: t is the
// smallest float whose rounded square reaches fl32(n0 ln(1/P)).
::testing::AssertionResult is_threshold(float t, float n0, double pfa) {
    const float target = static_cast<float>(static_cast<double>(n0) * -std::log(pfa));
    if (std::isnan(n0) || std::isinf(target))
        return std::isinf(t) && t > 0 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << t << " is not inf";
    if (!(t * t >= target)) return ::testing::AssertionFailure() << t << " squared is below " << target;
    const float below = std::nextafter(t, 0.0f);
    if (t > 0 && below * below >= target)
        return ::testing::AssertionFailure() << t << " is not the smallest: " << below << " reaches " << target;
    return ::testing::AssertionSuccess();
}

// The floors of every window of a whole stream by the documented rule.
std::vector<float> reference_floors(const std::vector<float> &n0) {
    std::vector<float> floors(n0.size(), nan_f);
    float first = nan_f, latest = nan_f;
    for (float v : n0)
        if (!std::isnan(v)) { first = v; break; }
    for (size_t k = 0; k < n0.size(); ++k) {
        std::vector<float> found;
        for (size_t j = k >= 3 ? k - 3 : 0; j < k; ++j)
            if (!std::isnan(n0[j])) found.push_back(n0[j]);
        std::sort(found.begin(), found.end());
        if (!found.empty()) floors[k] = found[(found.size() - 1) / 2];
        else if (!std::isnan(latest)) floors[k] = latest;
        else floors[k] = first;
        if (!std::isnan(n0[k])) latest = n0[k];
    }
    return floors;
}

// ---- Complex Gaussian noise from a counter: any part made on its own -------

uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Writes samples first .. first + n - 1 of the noise stream `seed` of mean power n0 (Box-Muller in double).
void noise(uint64_t seed, uint64_t first, uint64_t n, double n0, float *out) {
    const double scale = std::sqrt(n0);  // |z|^2 = -n0 ln u: exponential with mean n0
#pragma omp parallel for schedule(static)
    for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) {
        const uint64_t r = mix(seed * 0x100000001B3ull ^ (first + static_cast<uint64_t>(k)));
        const double u = (static_cast<double>(r >> 11) + 1) * 0x1p-53;  // (0, 1]
        const double phase = static_cast<double>(mix(r) >> 11) * 0x1p-53 * 2 * std::numbers::pi;
        const double m = scale * std::sqrt(-std::log(u));
        out[2 * k] = static_cast<float>(m * std::cos(phase));
        out[2 * k + 1] = static_cast<float>(m * std::sin(phase));
    }
}

// What a floor reports for every window of a stream fed whole.
std::vector<thresh_floor_info> windows_of(thresh_floor *f, uint64_t first, uint64_t n, uint64_t window) {
    std::vector<thresh_floor_info> out;
    for (uint64_t s = first; s < first + n; s = (s / window + 1) * window) {
        thresh_floor_info info;
        EXPECT_EQ(thresh_floor_window(f, s, &info), THRESH_OK) << "sample " << s;
        out.push_back(info);
    }
    return out;
}

// The binomial bound: |kept - nP| within five standard deviations.
void expect_binomial(uint64_t kept, uint64_t n, double pfa, const char *what) {
    const double mean = static_cast<double>(n) * pfa;
    const double bound = 5 * std::sqrt(mean * (1 - pfa));
    EXPECT_LE(std::fabs(static_cast<double>(kept) - mean), bound)
        << what << ": kept " << kept << " of " << n << ", expected " << mean << " +- " << bound;
}

// ---- Arguments and edge cases ---------------------------------------------

TEST(FloorArguments, BadArgumentsAreRefusedAndChangeNothing) {
    thresh_floor *f = reinterpret_cast<thresh_floor *>(0x1);
    const struct { uint64_t window; double pfa; } bad[] = {
        {0, 1e-3}, {100, 1e-3}, {256, 1e-3}, {THRESH_FLOOR_WINDOW + 1, 1e-3}, {THRESH_FLOOR_WINDOW, 0},
        {THRESH_FLOOR_WINDOW, 1}, {THRESH_FLOOR_WINDOW, -1e-3}, {THRESH_FLOOR_WINDOW, 2},
        {THRESH_FLOOR_WINDOW, std::nan("")}, {THRESH_FLOOR_WINDOW, std::numeric_limits<double>::infinity()}};
    for (const auto &c : bad) {
        EXPECT_EQ(thresh_floor_new(c.window, c.pfa, 0, &f), THRESH_EINVAL) << c.window << " " << c.pfa;
        EXPECT_EQ(f, reinterpret_cast<thresh_floor *>(0x1));
    }
    EXPECT_EQ(thresh_floor_new(THRESH_FLOOR_WINDOW, 1e-3, 0, nullptr), THRESH_EINVAL);
    float t = 7, tsq = 7;
    for (double pfa : {0.0, 1.0, -0.5, 1.5, std::nan("")})
        EXPECT_EQ(thresh_floor_threshold(1.0f, pfa, &t, &tsq), THRESH_EINVAL) << pfa;
    EXPECT_EQ(thresh_floor_threshold(-1.0f, 1e-3, &t, &tsq), THRESH_EINVAL);
    EXPECT_EQ(thresh_floor_threshold(nan_f, 1e-3, &t, &tsq), THRESH_EINVAL);
    EXPECT_EQ(thresh_floor_threshold(1.0f, 1e-3, nullptr, &tsq), THRESH_EINVAL);
    EXPECT_EQ(t, 7);
    EXPECT_EQ(tsq, 7);
    // Numbers that would pass 2^64 - 1 are refused, not counted around (this read past a buffer).
    std::vector<float> wide(2 * 8192, 1.0f);
    float wide_n0 = 7;
    uint64_t wide_measured = 7;
    EXPECT_EQ(thresh_floor_estimate(wide.data(), 8192, UINT64_MAX - 100, &wide_n0, &wide_measured), THRESH_EINVAL);
    EXPECT_EQ(thresh_floor_estimate(wide.data(), 101, UINT64_MAX - 100, &wide_n0, &wide_measured), THRESH_EINVAL);
    EXPECT_EQ(wide_n0, 7);
    EXPECT_EQ(wide_measured, 7u);
    EXPECT_EQ(thresh_floor_estimate(wide.data(), 100, UINT64_MAX - 100, &wide_n0, &wide_measured), THRESH_OK);

    floor_ptr floor = make_floor(4096, 1e-3);
    float x[2] = {1, 1};
    EXPECT_EQ(thresh_floor_feed(nullptr, x, 1), THRESH_EINVAL);
    EXPECT_EQ(thresh_floor_feed(floor.get(), nullptr, 1), THRESH_EINVAL);
    EXPECT_EQ(thresh_floor_feed(floor.get(), nullptr, 0), THRESH_OK);
    EXPECT_EQ(thresh_floor_feed_format(floor.get(), x, 1, static_cast<thresh_format>(9)), THRESH_EINVAL);
    uint64_t next = 1, ready = 1;
    EXPECT_EQ(thresh_floor_ready(floor.get(), &next, &ready), THRESH_OK);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(ready, 0u);  // n = 0: nothing measured, nothing known
    thresh_floor_info info;
    EXPECT_EQ(thresh_floor_window(floor.get(), 0, &info), THRESH_EINVAL);
    float n0 = 5;
    uint64_t count = 5;
    EXPECT_EQ(thresh_floor_estimate(nullptr, 0, 0, &n0, &count), THRESH_OK);
    EXPECT_TRUE(std::isnan(n0));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(thresh_floor_estimate(nullptr, 1, 0, &n0, &count), THRESH_EINVAL);
    // After the end, feeds are refused; the end itself may be repeated.
    EXPECT_EQ(thresh_floor_end(floor.get()), THRESH_OK);
    EXPECT_EQ(thresh_floor_end(floor.get()), THRESH_OK);
    EXPECT_EQ(thresh_floor_feed(floor.get(), x, 1), THRESH_EINVAL);
    EXPECT_EQ(thresh_floor_end(nullptr), THRESH_EINVAL);
    thresh_floor_free(nullptr);

    // Only the newest 64 windows' figures are kept.
    floor_ptr long_run = make_floor(4096, 1e-3, 10);
    std::vector<float> s(2 * 4096 * 70);
    noise(1, 10, 4096 * 70, 1.0, s.data());
    ASSERT_EQ(thresh_floor_feed(long_run.get(), s.data(), 4096 * 70), THRESH_OK);
    EXPECT_EQ(thresh_floor_window(long_run.get(), 9, &info), THRESH_EINVAL);   // before the stream's first
    EXPECT_EQ(thresh_floor_window(long_run.get(), 10, &info), THRESH_EINVAL);  // dropped
    EXPECT_EQ(thresh_floor_window(long_run.get(), 4096 * 70, &info), THRESH_OK);
    EXPECT_EQ(info.index, 70u);
    EXPECT_EQ(thresh_floor_window(long_run.get(), 4096 * 71, &info), THRESH_EINVAL);  // not known yet
}

// Windows of nothing but NaN, zeros or infinities, among noise.
TEST(FloorEdges, NanZeroAndInfiniteWindows) {
    constexpr uint64_t w = 8192;
    struct fill { const char *name; float value; };
    const fill fills[] = {{"NaN", nan_f}, {"zero", 0.0f}, {"inf", inf_f}};
    for (const fill &c : fills) {
        SCOPED_TRACE(c.name);
        // Window 0 filled, windows 1 and 2 noise, window 3 filled, window 4 noise.
        std::vector<float> s(2 * 5 * w);
        noise(11, 0, 5 * w, 2.0, s.data());
        for (uint64_t k : {uint64_t{0}, uint64_t{3}}) std::fill(s.begin() + 2 * k * w, s.begin() + 2 * (k + 1) * w, c.value);
        floor_ptr f = make_floor(w, 1e-3);
        uint64_t next, ready;
        ASSERT_EQ(thresh_floor_feed(f.get(), s.data(), w - 1), THRESH_OK);
        ASSERT_EQ(thresh_floor_ready(f.get(), &next, &ready), THRESH_OK);
        EXPECT_EQ(ready, 0u);  // the first window waits for its own estimate
        ASSERT_EQ(thresh_floor_feed(f.get(), s.data() + 2 * (w - 1), 4 * w + 1), THRESH_OK);
        ASSERT_EQ(thresh_floor_end(f.get()), THRESH_OK);
        std::vector<float> n0;
        for (uint64_t k = 0; k < 5; ++k) n0.push_back(reference_n0(s.data() + 2 * k * w, w, k * w));
        const std::vector<float> floors = reference_floors(n0);
        const auto got = windows_of(f.get(), 0, 5 * w, w);
        for (uint64_t k = 0; k < 5; ++k) {
            EXPECT_EQ(std::isnan(got[k].n0), std::isnan(n0[k])) << k;
            if (!std::isnan(n0[k])) EXPECT_EQ(got[k].n0, n0[k]) << k;
            EXPECT_EQ(got[k].floor, floors[k]) << k;
            EXPECT_TRUE(is_threshold(got[k].threshold, floors[k], 1e-3)) << k;
        }
        if (c.value == 0.0f) {
            EXPECT_EQ(got[0].n0, 0.0f);  // N0 = 0: the window's floor is 0 and so is its threshold
            EXPECT_EQ(got[0].threshold, 0.0f);
            EXPECT_EQ(got[0].threshold_sq, 0.0f);
        } else {
            EXPECT_EQ(got[0].measured, 0u);  // NaN and inf skipped: no estimate
            EXPECT_EQ(got[0].floor, n0[1]);  // the stream's first estimate
            EXPECT_EQ(got[4].floor, std::min(n0[1], n0[2]));  // window 3 has none: the lower of two
        }
    }
}

// ---- The estimate and the threshold, to the bit ---------------------------

TEST(FloorEstimate, MatchesTheReferenceAtAnyFirstAndWithSpecialValues) {
    std::vector<float> s(2 * 200000);
    noise(3, 0, 200000, 0.37, s.data());
    std::mt19937_64 rng(5);
    for (int k = 0; k < 300; ++k) {  // specials sprinkled over measured samples
        const uint64_t at = rng() % 200000;
        const float v[] = {nan_f, inf_f, -inf_f, 0.0f, -0.0f, 1e30f, 1e-30f};
        s[2 * at + rng() % 2] = v[rng() % 7];
    }
    for (uint64_t first : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{4095},
                           uint64_t{123456789}, UINT64_MAX - 300000})
        for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{257}, uint64_t{5000}, uint64_t{200000}}) {
            float n0;
            uint64_t count, want_count;
            ASSERT_EQ(thresh_floor_estimate(s.data(), n, first, &n0, &count), THRESH_OK);
            const float want = reference_n0(s.data(), n, first, &want_count);
            EXPECT_EQ(count, want_count) << first << " " << n;
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(n0)); else EXPECT_EQ(n0, want) << first << " " << n;
        }
}

// Canaries: figures this definition gave, so a change of it cannot pass unseen.
TEST(FloorCanary, EstimateAndThresholdsAsBefore) {
    std::vector<float> s(2 * 65536);
    for (uint64_t k = 0; k < 65536; ++k) {  // exact integers scaled by 2^-20: no library function
        const uint64_t r = mix(k);
        s[2 * k] = static_cast<float>(static_cast<int64_t>(r >> 40) - (1 << 23)) * 0x1p-20f;
        s[2 * k + 1] = static_cast<float>(static_cast<int64_t>((r >> 8) & 0xFFFFFF) - (1 << 23)) * 0x1p-20f;
    }
    float n0;
    uint64_t count;
    ASSERT_EQ(thresh_floor_estimate(s.data(), 65536, 7, &n0, &count), THRESH_OK);
    uint32_t bits;
    std::memcpy(&bits, &n0, sizeof bits);
    EXPECT_EQ(bits, 0x426FEB66u);  // 59.9798813
    EXPECT_EQ(count, 4096u);
    const struct { float n0; double pfa; uint32_t t, tsq; } cases[] = {
        {1.0f, 1e-3, 0x4028356Eu, 0x40DD0C57u},   // 2.62826109, 6.90775633
        {2.0f, 1e-4, 0x40895782u, 0x41935D8Eu},   // 4.29193211, 18.420681
        {0.37f, 1e-6, 0x4010B2D7u, 0x40A3935Eu}}; // 2.26091552, 5.11173916
    for (const auto &c : cases) {
        float t, tsq;
        ASSERT_EQ(thresh_floor_threshold(c.n0, c.pfa, &t, &tsq), THRESH_OK);
        uint32_t tb, qb;
        std::memcpy(&tb, &t, 4);
        std::memcpy(&qb, &tsq, 4);
        EXPECT_EQ(tb, c.t) << c.n0 << " " << c.pfa;
        EXPECT_EQ(qb, c.tsq) << c.n0 << " " << c.pfa;
    }
}

TEST(FloorThreshold, IsTheSmallestFloatWhoseSquareReachesN0TimesLn1OverP) {
    std::mt19937_64 rng(9);
    std::vector<float> n0s = {0.0f, 1e-38f, 1e-20f, 0.5f, 1.0f, 2.0f, 3.0e38f, std::numeric_limits<float>::max()};
    for (int k = 0; k < 2000; ++k) {
        uint32_t b = static_cast<uint32_t>(rng()) % 0x7F800000u;
        float v;
        std::memcpy(&v, &b, sizeof v);
        n0s.push_back(v);
    }
    for (double pfa : {1e-300, 1e-6, 1e-4, 1e-3, 0.1, 0.5, 0.999999})
        for (float n0 : n0s) {
            float t, tsq;
            ASSERT_EQ(thresh_floor_threshold(n0, pfa, &t, &tsq), THRESH_OK);
            EXPECT_TRUE(is_threshold(t, n0, pfa)) << n0 << " " << pfa;
            EXPECT_EQ(tsq, t * t);
        }
}

// ---- The floor rule over a stream, and the same bytes for any cut ---------

// A stream whose power changes from window to window, with a burst-filled window.
std::vector<float> varied_stream(uint64_t window, uint64_t windows, uint64_t first) {
    std::vector<float> s(2 * window * windows);
    const double powers[] = {1, 1, 4, 4, 4, 0.2, 0.2, 1, 1, 1, 1, 1};
    for (uint64_t k = 0; k < windows; ++k)
        noise(21 + k, first + k * window, window, powers[k % 12], s.data() + 2 * k * window);
    for (uint64_t j = 0; j < window; ++j) {  // window 8 is a burst throughout: ignored by the median
        s[2 * (8 * window + j)] += 8;
    }
    return s;
}

struct scan_result {
    std::vector<thresh_run> runs;
    std::vector<thresh_floor_info> windows;
    uint64_t kept = 0;
};

bool same_bytes(const thresh_run &a, const thresh_run &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bytes(const thresh_floor_info &a, const thresh_floor_info &b) {
    return a.index == b.index && a.measured == b.measured && std::memcmp(&a.n0, &b.n0, 4) == 0 &&
           std::memcmp(&a.floor, &b.floor, 4) == 0 && std::memcmp(&a.threshold, &b.threshold, 4) == 0 &&
           std::memcmp(&a.threshold_sq, &b.threshold_sq, 4) == 0;
}

// Scans the stream through a floor in pieces of random sizes (seed 0: whole;
// seed 4: each piece fed to the floor on its own before it is scanned),
// holding samples back while the floor waits for its first estimate, with out
// sized `capacity` so that some calls stop with out full.
scan_result scan_in_pieces(const std::vector<float> &s, uint64_t window, uint64_t first, double pfa,
                           uint64_t seed, uint64_t capacity, thresh_scanner *scanner) {
    const uint64_t n = s.size() / 2;
    floor_ptr f = make_floor(window, pfa, first);
    tracker_ptr tracker(thresh_tracker_new(4, first));
    scan_result r;
    std::vector<thresh_run> out(capacity);
    std::mt19937_64 rng(seed);
    uint64_t arrived = 0, taken = 0;
    auto drain = [&](uint64_t upto) {
        for (;;) {
            thresh_fed fed;
            EXPECT_EQ(thresh_floor_scan(f.get(), tracker.get(), scanner, s.data() + 2 * taken, upto - taken,
                                        out.data(), capacity, &fed), THRESH_OK);
            r.runs.insert(r.runs.end(), out.begin(), out.begin() + static_cast<int64_t>(fed.runs));
            r.kept += fed.kept;
            taken += fed.samples;
            if (fed.runs < capacity || taken == upto) break;  // stopped for want of a threshold, or done
        }
    };
    while (arrived < n) {
        uint64_t piece = seed == 0 ? n : 1 + rng() % (rng() % 4 == 0 ? 3 * window : 5000);
        piece = std::min(piece, n - arrived);
        // Seed 4: the front end measures each piece first, then scans what it can.
        if (seed == 4) EXPECT_EQ(thresh_floor_feed(f.get(), s.data() + 2 * arrived, piece), THRESH_OK);
        arrived += piece;
        drain(arrived);
    }
    EXPECT_EQ(thresh_floor_end(f.get()), THRESH_OK);
    drain(n);
    EXPECT_EQ(taken, n);
    thresh_run last;
    if (thresh_tracker_finish(tracker.get(), &last)) r.runs.push_back(last);
    r.windows = windows_of(f.get(), first, n, window);
    return r;
}

class FloorStream : public TeamTest {};

TEST_P(FloorStream, FollowsTheRuleAndGivesTheSameBytesForAnyCut) {
    constexpr uint64_t window = 65536, windows = 12;
    for (uint64_t first : {uint64_t{0}, uint64_t{5 * 65536 + 1000}}) {
        SCOPED_TRACE(first);
        const std::vector<float> s = varied_stream(window, windows, first);
        scanner_ptr scanner(thresh_scanner_new());
        const scan_result whole = scan_in_pieces(s, window, first, 1e-3, 0, 1 << 20, scanner.get());
        // The reference: each window's estimate over its part of the stream, the rule, the threshold.
        std::vector<float> n0;
        const uint64_t n = s.size() / 2;
        for (uint64_t at = first; at < first + n;) {
            const uint64_t end = std::min((at / window + 1) * window, first + n);
            n0.push_back(reference_n0(s.data() + 2 * (at - first), end - at, at));
            at = end;
        }
        const std::vector<float> floors = reference_floors(n0);
        ASSERT_EQ(whole.windows.size(), n0.size());
        for (size_t k = 0; k < n0.size(); ++k) {
            EXPECT_EQ(whole.windows[k].n0, n0[k]) << k;
            EXPECT_EQ(whole.windows[k].floor, floors[k]) << k;
            EXPECT_TRUE(is_threshold(whole.windows[k].threshold, floors[k], 1e-3)) << k;
        }
        // The kept samples: each against its own window's squared threshold.
        uint64_t kept = 0;
        for (uint64_t k = 0; k < n; ++k) {
            const size_t w = static_cast<size_t>((first + k) / window - first / window);
            kept += power(s[2 * k], s[2 * k + 1]) > whole.windows[w].threshold_sq;
        }
        EXPECT_EQ(whole.kept, kept);
        // Any cut, with and without a scanner, with out too small for some calls.
        for (uint64_t seed : {1, 2, 3, 4}) {
            const scan_result cut = scan_in_pieces(s, window, first, 1e-3, seed, seed == 3 ? 7 : 1 << 20,
                                                   seed == 2 ? nullptr : scanner.get());
            ASSERT_EQ(cut.runs.size(), whole.runs.size()) << seed;
            for (size_t k = 0; k < cut.runs.size(); ++k) ASSERT_TRUE(same_bytes(cut.runs[k], whole.runs[k])) << k;
            for (size_t k = 0; k < cut.windows.size(); ++k) EXPECT_TRUE(same_bytes(cut.windows[k], whole.windows[k]));
        }
    }
}

// Windows of 2^20 samples fed in one call, which the team shares in parts:
// each window's estimate the reference's, whether its median lies inside the
// bracket around the last one (window 1: the parts' set-aside powers joined)
// or outside it (windows 2 and 3, the power four times and a quarter of the
// last: the histogram over them all). Specials on measured samples too.
TEST_P(FloorStream, WindowsSharedAmongTheTeamMatchTheReference) {
    constexpr uint64_t window = THRESH_FLOOR_WINDOW, windows = 4;
    const uint64_t first = 7 * window + 4096 * 3 + 100;  // window 0 and the parts start within a group
    const uint64_t n = 3 * window - 5000;               // window 3 ends early
    std::vector<float> s(2 * n);
    const double powers[windows] = {1, 1, 4, 1};
    for (uint64_t at = first; at < first + n;) {
        const uint64_t end = std::min((at / window + 1) * window, first + n);
        noise(31 + at / window, at, end - at, powers[at / window - first / window], s.data() + 2 * (at - first));
        at = end;
    }
    std::mt19937_64 rng(9);
    for (int k = 0; k < 400; ++k) {
        const uint64_t at = rng() % (n / 4096) * 4096 + rng() % 256;
        const float v[] = {nan_f, inf_f, -inf_f, -0.0f, 1e-40f, -nan_f};
        if (at < n) s[2 * at + rng() % 2] = v[rng() % 6];
    }
    floor_ptr f = make_floor(window, 1e-3, first);
    ASSERT_EQ(thresh_floor_feed(f.get(), s.data(), n), THRESH_OK);
    ASSERT_EQ(thresh_floor_end(f.get()), THRESH_OK);
    const auto got = windows_of(f.get(), first, n, window);
    ASSERT_EQ(got.size(), windows);
    for (uint64_t at = first, k = 0; at < first + n; ++k) {
        const uint64_t end = std::min((at / window + 1) * window, first + n);
        uint64_t count;
        const float want = reference_n0(s.data() + 2 * (at - first), end - at, at, &count);
        EXPECT_EQ(got[k].n0, want) << "window " << k;
        EXPECT_EQ(got[k].measured, count) << "window " << k;
        at = end;
    }
    // Scanned instead, windows after the first are measured by the scan's own
    // pass, its pieces cut anywhere within a group and measured by the team in
    // any order: the same windows, whole or in pieces, with out so small that
    // calls stop and take up a slice they scanned already.
    scanner_ptr scanner(thresh_scanner_new());
    for (uint64_t seed : {0, 1, 3}) {
        const scan_result scanned = scan_in_pieces(s, window, first, 1e-3, seed, seed == 3 ? 2 : 1 << 20,
                                                   scanner.get());
        ASSERT_EQ(scanned.windows.size(), windows) << seed;
        for (size_t k = 0; k < windows; ++k) EXPECT_TRUE(same_bytes(scanned.windows[k], got[k])) << seed << " " << k;
    }
}

// Stored samples measure as their conversion does.
TEST_P(FloorStream, StoredFormatsMeasureAsTheirConvertedFloats) {
    constexpr uint64_t window = 16384, n = 5 * window + 999;
    std::mt19937_64 rng(17);
    const struct { thresh_format format; thresh_datatype datatype; } formats[] = {
        {THRESH_CU8, THRESH_DATATYPE_CU8}, {THRESH_CI8, THRESH_DATATYPE_CI8},
        {THRESH_CI16, THRESH_DATATYPE_CI16_LE}, {THRESH_CF32, THRESH_DATATYPE_CF32_LE}};
    for (const auto &c : formats) {
        const uint32_t bytes = thresh_datatype_bytes(c.datatype);
        std::vector<unsigned char> stored(n * bytes + 1);
        for (auto &b : stored) b = static_cast<unsigned char>(rng() % 7 == 0 ? rng() : 120 + rng() % 16);
        std::vector<float> converted(2 * n);
        // cf32 from random bytes: any NaN among them is skipped the same way.
        ASSERT_EQ(thresh_convert(c.datatype, stored.data() + 1, n, converted.data()), 0);
        floor_ptr a = make_floor(window, 1e-4, 77), b = make_floor(window, 1e-4, 77);
        uint64_t at = 0;
        while (at < n) {
            const uint64_t piece = std::min<uint64_t>(1 + rng() % 9000, n - at);
            ASSERT_EQ(thresh_floor_feed_format(a.get(), stored.data() + 1 + at * bytes, piece, c.format), THRESH_OK);
            at += piece;
        }
        ASSERT_EQ(thresh_floor_feed(b.get(), converted.data(), n), THRESH_OK);
        thresh_floor_end(a.get());
        thresh_floor_end(b.get());
        const auto wa = windows_of(a.get(), 77, n, window), wb = windows_of(b.get(), 77, n, window);
        ASSERT_EQ(wa.size(), wb.size());
        for (size_t k = 0; k < wa.size(); ++k) EXPECT_TRUE(same_bytes(wa[k], wb[k])) << c.format << " " << k;
        // One estimate of them all, stored (at an odd address) and converted alike.
        float n0_stored, n0_converted;
        uint64_t m_stored, m_converted;
        ASSERT_EQ(thresh_floor_estimate_format(stored.data() + 1, n, 77, c.format, &n0_stored, &m_stored), THRESH_OK);
        ASSERT_EQ(thresh_floor_estimate(converted.data(), n, 77, &n0_converted, &m_converted), THRESH_OK);
        EXPECT_EQ(std::memcmp(&n0_stored, &n0_converted, sizeof(float)), 0) << c.format;
        EXPECT_EQ(m_stored, m_converted) << c.format;
    }
    float n0;
    uint64_t m;
    EXPECT_EQ(thresh_floor_estimate_format("", 0, 0, static_cast<thresh_format>(99), &n0, &m), THRESH_EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Teams, FloorStream, ::testing::Values(1, 2, 3, omp_get_max_threads()));

// ---- Statistics on complex Gaussian noise ----------------------------------

// Scans n samples made by `make` a window at a time through a floor at each P
// (the floor measuring them as they are scanned); returns each window's kept
// count per P. The samples wait while the first window is measured.
template <class Make>
std::vector<std::vector<uint64_t>> kept_per_window(uint64_t n, const std::vector<double> &pfas, Make &&make) {
    constexpr uint64_t window = THRESH_FLOOR_WINDOW;
    const size_t count = pfas.size();
    std::vector<floor_ptr> floors;
    std::vector<tracker_ptr> trackers;
    for (double p : pfas) {
        floors.push_back(make_floor(window, p));
        trackers.push_back(tracker_ptr(thresh_tracker_new(0, 0)));
    }
    std::vector<std::vector<uint64_t>> kept(count, std::vector<uint64_t>((n + window - 1) / window));
    std::vector<float> held;  // samples held_from .. made - 1
    std::vector<thresh_run> out(1 << 16);
    scanner_ptr scanner(thresh_scanner_new());
    std::vector<uint64_t> taken(count, 0);
    uint64_t made = 0, held_from = 0;
    while (made < n) {
        const uint64_t piece = std::min(window, n - made);
        held.resize(2 * (made + piece - held_from));
        make(made, piece, held.data() + 2 * (made - held_from));
        made += piece;
        uint64_t lowest = made;
        for (size_t i = 0; i < count; ++i) {
            // One window a call, so each call's kept count is that window's.
            auto scan = [&] {
                while (taken[i] < made) {
                    const uint64_t upto = std::min(made, (taken[i] / window + 1) * window);
                    thresh_fed fed;
                    EXPECT_EQ(thresh_floor_scan(floors[i].get(), trackers[i].get(), scanner.get(),
                                                held.data() + 2 * (taken[i] - held_from), upto - taken[i],
                                                out.data(), out.size(), &fed), THRESH_OK);
                    kept[i][taken[i] / window] += fed.kept;
                    taken[i] += fed.samples;
                    if (fed.samples == 0 && fed.runs < out.size()) break;  // waiting for a threshold
                }
            };
            scan();
            if (made == n) {  // the end lets a stream shorter than a window go
                EXPECT_EQ(thresh_floor_end(floors[i].get()), THRESH_OK);
                scan();
            }
            lowest = std::min(lowest, taken[i]);
        }
        held.erase(held.begin(), held.begin() + static_cast<int64_t>(2 * (lowest - held_from)));
        held_from = lowest;
    }
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(taken[i], n);
    return kept;
}

TEST(FloorStatistics, KeptFractionIsPOnNoiseOfSeveralPowers) {
    const std::vector<double> pfas = {1e-3, 1e-4};
    constexpr uint64_t n = 96 * uint64_t{THRESH_FLOOR_WINDOW};  // 1.0e8 samples
    for (double power_db : {-30.0, 0.0, 40.0}) {
        const double n0 = std::pow(10.0, power_db / 10);
        const auto kept = kept_per_window(n, pfas, [&](uint64_t first, uint64_t count, float *out) {
            noise(101 + static_cast<uint64_t>(power_db + 100), first, count, n0, out);
        });
        for (size_t i = 0; i < pfas.size(); ++i) {
            uint64_t total = 0;
            for (uint64_t k : kept[i]) total += k;
            SCOPED_TRACE(power_db);
            expect_binomial(total, n, pfas[i], "whole stream");
        }
    }
}

TEST(FloorStatistics, KeptFractionRecoversThreeWindowsAfterAStepOf10dB) {
    constexpr uint64_t window = THRESH_FLOOR_WINDOW, before = 12, after = 16;
    constexpr uint64_t n = (before + after) * window;
    const uint64_t step = before * window + window / 3;  // inside window `before`
    for (double step_db : {10.0, -10.0}) {
        SCOPED_TRACE(step_db);
        const auto kept = kept_per_window(n, {1e-3}, [&](uint64_t first, uint64_t count, float *out) {
            for (uint64_t k = 0; k < count;) {
                const uint64_t at = first + k;
                const bool high = at >= step;
                const uint64_t stretch = high ? count - k : std::min(count - k, step - at);
                noise(300, at, stretch, high ? std::pow(10.0, step_db / 10) : 1.0, out + 2 * k);
                k += stretch;
            }
        });
        // From the third window after the one holding the step, every window is back.
        for (uint64_t k = before + 3; k < before + after; ++k) expect_binomial(kept[0][k], window, 1e-3, "window");
        uint64_t total = 0;
        for (uint64_t k = before + 3; k < before + after; ++k) total += kept[0][k];
        expect_binomial(total, (after - 3) * window, 1e-3, "after the step");
    }
}

TEST(FloorStatistics, BurstsFifteenDecibelsAboveTheFloorAreAllFound) {
    constexpr uint64_t window = THRESH_FLOOR_WINDOW, n = 16 * window, burst = 2000;
    std::vector<float> s(2 * n);
    noise(500, 0, n, 1.0, s.data());
    std::vector<uint64_t> starts;
    for (uint64_t at = 5000; at < n && n - at > 2 * burst; at += 2 * burst + (mix(at) % 150000)) starts.push_back(at);
    const double amplitude = std::sqrt(std::pow(10.0, 1.5));  // 15 dB above N0 = 1
    for (uint64_t b : starts)
        for (uint64_t j = 0; j < burst; ++j) {
            const double phase = 0.1 * static_cast<double>(j);
            s[2 * (b + j)] += static_cast<float>(amplitude * std::cos(phase));
            s[2 * (b + j) + 1] += static_cast<float>(amplitude * std::sin(phase));
        }
    const scan_result r = scan_in_pieces(s, window, 0, 1e-4, 0, 1 << 20, nullptr);
    // Every burst is one run from within a few samples of its start to its end.
    size_t run = 0;
    for (uint64_t b : starts) {
        while (run < r.runs.size() && r.runs[run].start + r.runs[run].length <= b) ++run;
        ASSERT_LT(run, r.runs.size()) << "burst at " << b;
        const thresh_run &got = r.runs[run];
        EXPECT_LE(got.start, b + 8) << "burst at " << b;
        EXPECT_GE(got.start + got.length, b + burst - 8) << "burst at " << b;
        EXPECT_LE(got.start + got.length, b + burst + 8) << "burst at " << b;
    }
    // The bursts cover 2.5% of the samples, up to twice that of a few windows:
    // the median moves by about 1.4 times that fraction, no more.
    for (const thresh_floor_info &w : r.windows) {
        EXPECT_GT(w.floor, 0.97f);
        EXPECT_LT(w.floor, 1.10f);
    }
}

}  // namespace
