// The run tracker against a reference computed over the whole stream at once:
// every cut into two calls, one-sample calls and random cuts, gaps from 0 to
// UINT64_MAX, small output arrays with canaries past them, runs handed out the
// moment they are decided, NaN, infinite and subnormal samples, numbering across
// 2^32 and 2^64, kept numbers that are wrong, streams fed without their samples,
// the scanning form at several thread counts, and the C++ layer.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "canary.h"
#include "fixtures.h"
#include "reference.h"
#include "thresh/thresh.h"
#include "thresh/thresh.hpp"

namespace {

constexpr uint64_t kMax = UINT64_MAX;
const uint64_t kGaps[] = {0, 1, 2, 7, 61, uint64_t(1) << 32, kMax - 1, kMax};

struct tracker_deleter {
    void operator()(thresh_tracker *t) const { thresh_tracker_free(t); }
};
using tracker_ptr = std::unique_ptr<thresh_tracker, tracker_deleter>;

// Equal bytes, except that a peak that is NaN (a run of NaN samples only) may be any NaN.
bool same_run(const thresh_run &a, const thresh_run &b) {
    const bool peaks = std::memcmp(&a.peak, &b.peak, sizeof a.peak) == 0 || (std::isnan(a.peak) && std::isnan(b.peak));
    return a.start == b.start && a.length == b.length && peaks && std::memcmp(&a.mean, &b.mean, sizeof a.mean) == 0;
}

// Figures in hexadecimal, so that runs differing in the last bit print apart.
std::string show(const thresh_run &r) {
    char text[160];
    std::snprintf(text, sizeof text, "%llu+%llu peak %a mean %a", static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.length), r.peak, r.mean);
    return text;
}

void expect_runs(const std::vector<thresh_run> &got, const std::vector<thresh_run> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(same_run(got[i], want[i])) << "run " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
}

// ---- The reference ---------------------------------------------------------

struct group {
    uint64_t first, last;  // positions of the first and last kept sample
};

// Kept positions (ascending) grouped by the gap rule, written the plain way.
std::vector<group> groups_of(const std::vector<uint64_t> &kept, uint64_t gap) {
    std::vector<group> g;
    for (uint64_t k : kept) {
        const bool joins = !g.empty() && k - g.back().last - 1 <= gap;
        if (joins)
            g.back().last = k;
        else
            g.push_back({k, k});
    }
    return g;
}

// |z|^2 of sample k in double; samples that are not at hand are NaN.
double power_at(const float *s, uint64_t k) {
    const double x = s[2 * k], y = s[2 * k + 1];
    return x * x + y * y;
}

// Each group's run: its figures over its samples, summed from the first on.
std::vector<thresh_run> reference(const float *s, uint64_t first, const std::vector<uint64_t> &kept, uint64_t gap) {
    std::vector<thresh_run> runs;
    for (const group &g : groups_of(kept, gap)) {
        double sum = 0, peak = ref::nan;
        for (uint64_t k = g.first; k <= g.last; ++k) {
            const double p = power_at(s, k);
            sum = k == g.first ? p : sum + p;
            if (!std::isnan(p) && (std::isnan(peak) || p > peak)) peak = p;
        }
        const uint64_t length = g.last - g.first + 1;
        runs.push_back({first + g.first, length, peak, sum / double(length)});
    }
    return runs;
}

// How many of the reference's groups are decided once `pos` samples are fed.
size_t decided_by(const std::vector<group> &groups, uint64_t pos, uint64_t gap) {
    size_t n = 0;
    for (const group &g : groups)
        if (g.last < pos && pos - g.last - 1 > gap) ++n;
    return n;
}

// Samples below the threshold with bursts of kept ones of every spacing, and
// the special values of IEEE arithmetic scattered in (some kept, some not).
std::vector<float> bursty(uint64_t n, float threshold, uint64_t seed) {
    auto s = ref::adversarial_block(n, threshold, 0.0, seed, 997);
    std::mt19937_64 rng(seed * 7 + 1);
    std::uniform_int_distribution<uint64_t> where(0, n - 1), span(1, 60);
    std::uniform_real_distribution<float> density(0.05f, 1.f), loud(1.01f, 40.f);
    for (uint64_t b = 0; b < n / 40; ++b) {
        const uint64_t at = where(rng), len = std::min(span(rng), n - at);
        std::bernoulli_distribution strong(density(rng));
        for (uint64_t k = at; k < at + len; ++k)
            if (strong(rng)) s[2 * k + (k & 1)] = loud(rng) * threshold * ((k & 2) ? -1.f : 1.f);
    }
    return s;
}

std::vector<uint64_t> kept_positions(const float *s, uint64_t n, float threshold) {
    std::vector<uint64_t> kept;
    for (uint64_t k = 0; k < n; ++k)
        if (ref::kept(s[2 * k], s[2 * k + 1], threshold * threshold)) kept.push_back(k);
    return kept;
}

// ---- Feeding a stream call by call ---------------------------------------------

// How a stream is fed: call lengths (the rest goes in one last call), room for
// runs per call, and which calls pass no samples (their figures become NaN).
struct plan {
    std::vector<uint64_t> calls;
    uint64_t capacity = 1000;
    std::vector<bool> without_samples;
};

// Feeds the stream as planned, checking after every call that exactly the runs
// decided by then are out, that the open run is the reference's as it stands,
// and that nothing is written past the runs reported; then flushes.
std::vector<thresh_run> feed_stream(const float *s, uint64_t n, uint64_t first, const std::vector<uint64_t> &kept,
                                    uint64_t gap, const plan &p) {
    const tracker_ptr t(thresh_tracker_new(gap, first));
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    const auto groups = groups_of(kept, gap);
    std::vector<uint64_t> numbers;
    for (uint64_t k : kept) numbers.push_back(first + k);
    std::vector<thresh_run> got;
    uint64_t pos = 0;
    size_t j = 0;
    for (size_t c = 0; pos < n || c == 0; ++c) {
        const uint64_t len = c < p.calls.size() ? std::min(p.calls[c], n - pos) : n - pos;
        const bool blind = c < p.without_samples.size() && p.without_samples[c];
        const uint64_t end = pos + len;
        size_t kept_end = j;
        while (kept_end < kept.size() && kept[kept_end] < end) ++kept_end;
        for (;;) {  // until the call has taken all its samples
            canaried<thresh_run> out(p.capacity + 3);
            thresh_fed fed{};
            const int status = thresh_tracker_feed(t.get(), blind ? nullptr : s + 2 * pos, end - pos,
                                                   numbers.data() + j, kept_end - j, out.data(), p.capacity, &fed);
            EXPECT_NE(status, THRESH_TRACKER_INVALID);
            if (status == THRESH_TRACKER_INVALID) return got;
            EXPECT_LE(fed.runs, p.capacity);
            EXPECT_TRUE(out.untouched(fed.runs)) << "wrote past the runs it reported";
            for (uint64_t r = 0; r < fed.runs; ++r) got.push_back(out[r]);
            pos += fed.samples;
            j += fed.kept;
            EXPECT_EQ(thresh_tracker_next(t.get()), first + pos);
            if (status == THRESH_TRACKER_DONE) {
                EXPECT_EQ(pos, end);
                EXPECT_EQ(j, kept_end);
                break;
            }
            EXPECT_EQ(fed.runs, p.capacity) << "stopped with room left";
            // Stopped just before the sample deciding the next run: that run is open and undecided.
            EXPECT_EQ(decided_by(groups, pos, gap), got.size());
            EXPECT_EQ(decided_by(groups, pos + 1, gap), got.size() + 1);
        }
        EXPECT_EQ(got.size(), decided_by(groups, pos, gap)) << "runs not handed out as soon as decided, at " << pos;
        thresh_run open;
        const bool any = got.size() < groups.size() && groups[got.size()].first < pos;
        EXPECT_EQ(thresh_tracker_peek(t.get(), &open), any ? 1 : 0) << "at " << pos;
        if (any && thresh_tracker_peek(t.get(), &open)) {
            EXPECT_EQ(open.start, first + groups[got.size()].first);
            uint64_t last = groups[got.size()].first;
            for (uint64_t k : kept)
                if (k >= last && k < pos && k <= groups[got.size()].last) last = k;
            EXPECT_EQ(open.length, last - groups[got.size()].first + 1);
        }
    }
    thresh_run last;
    if (thresh_tracker_flush(t.get(), &last)) got.push_back(last);
    thresh_run none;
    EXPECT_EQ(thresh_tracker_flush(t.get(), &none), 0) << "flushed twice";
    EXPECT_EQ(thresh_tracker_peek(t.get(), &none), 0);
    return got;
}

// The samples of calls fed without them, as the reference sees them: NaN.
std::vector<float> blinded(std::vector<float> s, const plan &p) {
    uint64_t pos = 0;
    for (size_t c = 0; c < p.calls.size(); ++c) {
        const uint64_t len = std::min<uint64_t>(p.calls[c], s.size() / 2 - pos);
        if (c < p.without_samples.size() && p.without_samples[c])
            std::fill(s.begin() + 2 * pos, s.begin() + 2 * (pos + len), ref::nan);
        pos += len;
    }
    return s;
}

class Feed : public ::testing::TestWithParam<uint64_t> {};

// Every cut into two calls and calls of one sample each give the reference's
// runs, byte for byte.
TEST_P(Feed, EveryCutIntoTwoCallsAndOneSampleCalls) {
    const uint64_t gap = GetParam(), n = 1500;
    const auto s = bursty(n, 1.5f, 11);
    const auto kept = kept_positions(s.data(), n, 1.5f);
    ASSERT_GT(kept.size(), 100u);
    const auto want = reference(s.data(), 5, kept, gap);
    for (uint64_t cut = 0; cut <= n; ++cut) {
        SCOPED_TRACE(testing::Message() << "gap " << gap << " cut at " << cut);
        expect_runs(feed_stream(s.data(), n, 5, kept, gap, {{cut}}), want);
    }
    expect_runs(feed_stream(s.data(), n, 5, kept, gap, {std::vector<uint64_t>(n, 1)}), want);
    // Empty calls between them change nothing.
    std::vector<uint64_t> with_empty;
    for (uint64_t k = 0; k < n; k += 3) with_empty.insert(with_empty.end(), {0, 3, 0});
    expect_runs(feed_stream(s.data(), n, 5, kept, gap, {with_empty}), want);
}

// Random cuts with room for 0 to 3 runs per call: the calls stop before the
// sample deciding a run that has no room, and go on from there.
TEST_P(Feed, RandomCutsAndSmallOutputArrays) {
    const uint64_t gap = GetParam(), n = 6000;
    const auto s = bursty(n, 1.5f, 12);
    const auto kept = kept_positions(s.data(), n, 1.5f);
    const auto want = reference(s.data(), 0, kept, gap);
    std::mt19937_64 rng(gap ^ 99);
    for (uint64_t capacity : {1, 2, 3, 1000}) {
        for (uint64_t longest : {2, 40, 700}) {
            plan p;
            p.capacity = capacity;
            std::uniform_int_distribution<uint64_t> len(0, longest);
            for (uint64_t at = 0; at < n;) at += p.calls.emplace_back(len(rng));
            SCOPED_TRACE(testing::Message() << "gap " << gap << " capacity " << capacity << " calls up to " << longest);
            expect_runs(feed_stream(s.data(), n, 0, kept, gap, p), want);
        }
    }
}

// Kept numbers are the caller's word: any set of samples, whatever their values,
// including NaN, infinite and subnormal ones kept or between kept ones.
TEST_P(Feed, SpecialValuesInsideRuns) {
    const uint64_t gap = GetParam(), n = 3000;
    const auto specials = ref::special_samples();
    std::mt19937_64 rng(gap + 5);
    std::uniform_int_distribution<size_t> pick(0, specials.size() - 1);
    std::bernoulli_distribution special(0.2), keep(0.15);
    std::uniform_real_distribution<float> noise(-2.f, 2.f);
    std::vector<float> s(2 * n);
    std::vector<uint64_t> kept;
    for (uint64_t k = 0; k < n; ++k) {
        const auto v = special(rng) ? specials[pick(rng)] : std::pair{noise(rng), noise(rng)};
        s[2 * k] = v.first;
        s[2 * k + 1] = v.second;
        if (keep(rng)) kept.push_back(k);
    }
    const auto want = reference(s.data(), 1, kept, gap);
    size_t nan_mean = 0, inf_mean = 0, finite = 0;
    for (const auto &r : want) {
        nan_mean += std::isnan(r.mean);
        inf_mean += std::isinf(r.mean);
        finite += std::isfinite(r.mean);
    }
    if (gap < 7) EXPECT_TRUE(nan_mean && inf_mean && finite) << "the stream should give every kind of mean";
    expect_runs(feed_stream(s.data(), n, 1, kept, gap, {{1, 17, 400, 3, 900}, 2}), want);
    expect_runs(feed_stream(s.data(), n, 1, kept, gap, {std::vector<uint64_t>(n, 1), 1}), want);
}

// Calls without their samples give the runs' places, with NaN for their samples'
// powers: the mean of a run that has one is NaN, the peak skips them.
TEST_P(Feed, CallsWithoutSamples) {
    const uint64_t gap = GetParam(), n = 2000;
    const auto s = bursty(n, 1.5f, 13);
    const auto kept = kept_positions(s.data(), n, 1.5f);
    plan p{{300, 1, 450, 2, 600}, 1000, {false, true, true, false, true}};
    const auto seen = blinded(s, p);
    expect_runs(feed_stream(s.data(), n, 9, kept, gap, p), reference(seen.data(), 9, kept, gap));
}

// Numbers wrap modulo 2^64 and pass 2^32 inside runs.
TEST_P(Feed, NumberingAcross2To32And2To64) {
    const uint64_t gap = GetParam(), n = 3000;
    const auto s = bursty(n, 1.5f, 14);
    const auto kept = kept_positions(s.data(), n, 1.5f);
    for (uint64_t first : {(uint64_t(1) << 32) - 1234, kMax - 1234, kMax, uint64_t(1) << 63}) {
        SCOPED_TRACE(testing::Message() << "gap " << gap << " first " << first);
        const auto want = reference(s.data(), first, kept, gap);
        expect_runs(feed_stream(s.data(), n, first, kept, gap, {{1234, 1, 1}, 2}), want);
        expect_runs(feed_stream(s.data(), n, first, kept, gap, {{700, 700, 700}}), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Gaps, Feed, ::testing::ValuesIn(kGaps));

// Hand-made runs whose figures show a fault: a sum restarted at a call's edge or
// added in another order (1 then four 2^-53 is 1; the four first, 1 + 2^-51),
// a product or sum rounded to float, a subnormal flushed, NaN or infinity lost.
TEST(Runs, FiguresOfHandMadeRuns) {
    const float a = std::ldexp(1.f, -27), wide = 1.f + std::ldexp(1.f, -23);
    const double wide_sq = 1.0 + std::ldexp(1.0, -22) + std::ldexp(1.0, -46);
    struct figures_case {
        const char *what;
        std::vector<float> samples;
        std::vector<uint64_t> kept;
        uint64_t gap;
        std::vector<thresh_run> want;  // numbered from 0
    };
    const figures_case cases[] = {
        {"sum in sample order", {1.f, 0.f, a, a, a, a, a, a, a, a}, {0, 4}, 3, {{0, 5, 1.0, 1.0 / 5}}},
        {"exact products", {wide, 0.f, wide, wide}, {0, 1}, 0, {{0, 2, 2 * wide_sq, (3 * wide_sq) / 2}}},
        {"subnormal", {ref::denorm_min, 0.f}, {0}, 0, {{0, 1, std::ldexp(1.0, -298), std::ldexp(1.0, -298)}}},
        {"NaN between", {2.f, 0.f, ref::nan, 0.f, 1.f, 0.f}, {0, 2}, 1, {{0, 3, 4.0, ref::nan}}},
        {"NaN kept alone", {ref::nan, 1.f, 0.f, 0.f, 3.f, 0.f}, {0, 2}, 0, {{0, 1, ref::nan, ref::nan}, {2, 1, 9.0, 9.0}}},
        {"infinity", {ref::inf, 0.f, 1.f, 1.f}, {0, 1}, 0, {{0, 2, ref::inf, ref::inf}}},
        {"largest floats", {ref::flt_max, ref::flt_max}, {0}, 0,
         {{0, 1, 2.0 * ref::flt_max * ref::flt_max, 2.0 * ref::flt_max * ref::flt_max}}},
        {"gap samples after the last kept one", {3.f, 4.f, 9.f, 9.f, 9.f, 9.f}, {0}, 5, {{0, 1, 25.0, 25.0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t n = c.samples.size() / 2;
        const auto want = reference(c.samples.data(), 0, c.kept, c.gap);
        ASSERT_EQ(want.size(), c.want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(want[i].start, c.want[i].start);
            EXPECT_EQ(want[i].length, c.want[i].length);
            EXPECT_TRUE(want[i].peak == c.want[i].peak || (std::isnan(want[i].peak) && std::isnan(c.want[i].peak)));
            EXPECT_TRUE(want[i].mean == c.want[i].mean || (std::isnan(want[i].mean) && std::isnan(c.want[i].mean)));
        }
        for (uint64_t cut = 0; cut <= n; ++cut) expect_runs(feed_stream(c.samples.data(), n, 0, c.kept, c.gap, {{cut}}), want);
        expect_runs(feed_stream(c.samples.data(), n, 0, c.kept, c.gap, {std::vector<uint64_t>(n, 1), 1}), want);
    }
}

// flush ends the open run where the stream stands; the stream then goes on and
// its next kept sample starts a new run, however close.
TEST(Runs, FlushMidStreamSplitsTheRun) {
    const uint64_t n = 2500;
    const auto s = bursty(n, 1.5f, 15);
    const auto kept = kept_positions(s.data(), n, 1.5f);
    for (uint64_t gap : {0, 3, 50}) {
        for (uint64_t at : {0, 1, 777, 1250, 2499, 2500}) {
            std::vector<uint64_t> before, after;
            for (uint64_t k : kept) (k < at ? before : after).push_back(k);
            auto want = reference(s.data(), 0, before, gap);
            for (auto r : reference(s.data(), 0, after, gap)) want.push_back(r);

            const tracker_ptr t(thresh_tracker_new(gap, 0));
            std::vector<thresh_run> got;
            std::vector<thresh_run> out(n + 1);
            thresh_fed fed;
            ASSERT_EQ(thresh_tracker_feed(t.get(), s.data(), at, before.data(), before.size(), out.data(), out.size(), &fed),
                      THRESH_TRACKER_DONE);
            got.insert(got.end(), out.begin(), out.begin() + fed.runs);
            thresh_run last;
            if (thresh_tracker_flush(t.get(), &last)) got.push_back(last);
            ASSERT_EQ(thresh_tracker_feed(t.get(), s.data() + 2 * at, n - at, after.data(), after.size(), out.data(),
                                          out.size(), &fed),
                      THRESH_TRACKER_DONE);
            got.insert(got.end(), out.begin(), out.begin() + fed.runs);
            if (thresh_tracker_flush(t.get(), &last)) got.push_back(last);
            SCOPED_TRACE(testing::Message() << "gap " << gap << " flushed at " << at);
            expect_runs(got, want);
        }
    }
}

// Two kept samples a < b share a run exactly when b - a - 1 <= gap: with gap
// samples between them they merge, with gap + 1 they split, at every width of
// gap the tracker takes (the last case puts b on the stream's last number). The
// open run is decided by the (gap + 1)-th sample past it, not the gap-th, and
// thresh_tracker_scan draws the same edge from samples as feed from numbers.
TEST(Runs, GapEdgeMergesAtGapAndSplitsOnePast) {
    const uint64_t gaps[] = {0, 1, 2, 61, uint64_t(1) << 32, uint64_t(1) << 63, kMax - 3};
    for (uint64_t gap : gaps) {
        for (uint64_t between : {gap, gap + 1}) {
            const uint64_t a = between == gap ? 1 : 0, b = a + between + 1, n = b + 1;
            SCOPED_TRACE(testing::Message() << "gap " << gap << ", " << between << " samples between");
            const bool merges = between == gap;
            const std::vector<thresh_run> want =
                merges ? std::vector<thresh_run>{{a, b - a + 1, 0, 0}} : std::vector<thresh_run>{{a, 1, 0, 0}, {b, 1, 0, 0}};
            const uint64_t kept[] = {a, b};
            thresh_run out[3];
            thresh_fed fed;
            const tracker_ptr t(thresh_tracker_new(gap, 0));
            ASSERT_EQ(thresh_tracker_feed(t.get(), nullptr, n, kept, 2, out, 3, &fed), THRESH_TRACKER_DONE);
            EXPECT_EQ(fed.runs, merges ? 0u : 1u) << "a split is decided by b itself";
            std::vector<thresh_run> got(out, out + fed.runs);
            if (thresh_tracker_flush(t.get(), out)) got.push_back(out[0]);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].start, want[i].start) << "run " << i;
                EXPECT_EQ(got[i].length, want[i].length) << "run " << i;
            }
            // a alone: gap samples past it leave the run open, one more decides it.
            const tracker_ptr alone(thresh_tracker_new(gap, 0));
            ASSERT_EQ(thresh_tracker_feed(alone.get(), nullptr, a + gap + 1, kept, 1, out, 3, &fed), THRESH_TRACKER_DONE);
            EXPECT_EQ(fed.runs, 0u) << "decided after only gap samples past its last kept one";
            ASSERT_EQ(thresh_tracker_feed(alone.get(), nullptr, 1, nullptr, 0, out, 3, &fed), THRESH_TRACKER_DONE);
            EXPECT_EQ(fed.runs, 1u) << "not decided by the (gap + 1)-th sample past its last kept one";
            if (n > 200) continue;
            // The same edge drawn from samples: kept at a and b, nothing kept between.
            std::vector<float> z(2 * n, 0.25f);
            z[2 * a] = z[2 * b] = 2.f;
            const tracker_ptr scanned(thresh_tracker_new(gap, 0));
            ASSERT_EQ(thresh_tracker_scan(scanned.get(), nullptr, z.data(), n, 1.f, out, 3, &fed), THRESH_TRACKER_DONE);
            std::vector<thresh_run> from_samples(out, out + fed.runs);
            if (thresh_tracker_flush(scanned.get(), out)) from_samples.push_back(out[0]);
            expect_runs(from_samples, reference(z.data(), 0, {a, b}, gap));
            EXPECT_EQ(from_samples.size(), want.size());
        }
    }
}

// thresh_tracker_finish is flush's old name: the same returns, runs and state
// whether a run is open, was just flushed, or an argument is NULL.
TEST(Runs, FinishIsFlushUnderItsOldName) {
    const float s[10] = {5.f, 0.f, 0.f, 0.f, 4.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    const uint64_t kept[] = {0, 2};
    struct name_case {
        const char *what;
        uint64_t fed;        // samples fed before the call
        bool flush_first;    // flushed once before the call
        bool null_tracker, null_out;
    };
    const name_case cases[] = {
        {"nothing fed", 0, false, false, false},
        {"a run open", 3, false, false, false},
        {"a run just flushed", 3, true, false, false},
        {"tracker NULL", 3, false, true, false},
        {"out NULL", 3, false, false, true},
    };
    using end_fn = int (*)(thresh_tracker *, thresh_run *);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        thresh_run ended[2];
        int said[2];
        uint64_t next[2];
        std::vector<thresh_run> after[2];
        const end_fn names[2] = {thresh_tracker_flush, thresh_tracker_finish};
        for (int k = 0; k < 2; ++k) {
            const tracker_ptr t(thresh_tracker_new(1, 100));
            const uint64_t numbers[] = {kept[0] + 100, kept[1] + 100};
            thresh_fed fed;
            ASSERT_EQ(thresh_tracker_feed(t.get(), s, c.fed, numbers, c.fed ? 2 : 0, nullptr, 0, &fed),
                      THRESH_TRACKER_DONE);
            thresh_run scratch;
            if (c.flush_first) thresh_tracker_flush(t.get(), &scratch);
            ended[k] = {7, 7, 7, 7};
            said[k] = names[k](c.null_tracker ? nullptr : t.get(), c.null_out ? nullptr : &ended[k]);
            // The stream goes on either way: its next kept sample starts a run of its own.
            const uint64_t more[] = {thresh_tracker_next(t.get()) + 1};
            thresh_run out[2];
            ASSERT_EQ(thresh_tracker_feed(t.get(), s + 2 * c.fed, 5 - c.fed, more, 1, out, 2, &fed), THRESH_TRACKER_DONE);
            after[k].assign(out, out + fed.runs);
            if (thresh_tracker_flush(t.get(), out)) after[k].push_back(out[0]);
            next[k] = thresh_tracker_next(t.get());
        }
        EXPECT_EQ(said[0], said[1]);
        EXPECT_TRUE(same_run(ended[0], ended[1])) << show(ended[0]) << " against " << show(ended[1]);
        EXPECT_EQ(next[0], next[1]);
        expect_runs(after[1], after[0]);
        EXPECT_EQ(said[0], c.fed && !c.flush_first && !c.null_tracker && !c.null_out ? 1 : 0);
    }
}

// A stream fed without samples costs its kept numbers, not its length: 2^62
// samples in one call, and the stream's last possible sample.
TEST(Runs, LongStreamsWithoutSamples) {
    const uint64_t big = uint64_t(1) << 62;
    const uint64_t numbers[] = {10, 12, uint64_t(1) << 61, big - 1};
    const tracker_ptr t(thresh_tracker_new(5, 0));
    thresh_run out[8];
    thresh_fed fed;
    ASSERT_EQ(thresh_tracker_feed(t.get(), nullptr, big, numbers, 4, out, 8, &fed), THRESH_TRACKER_DONE);
    ASSERT_EQ(fed.runs, 2u);
    EXPECT_EQ(out[0].start, 10u);
    EXPECT_EQ(out[0].length, 3u);
    EXPECT_TRUE(std::isnan(out[0].peak) && std::isnan(out[0].mean));
    EXPECT_EQ(out[1].start, uint64_t(1) << 61);
    EXPECT_EQ(out[1].length, 1u);
    // The rest of the stream, up to its last sample, UINT64_MAX - 1.
    const uint64_t last[] = {kMax - 1};
    ASSERT_EQ(thresh_tracker_feed(t.get(), nullptr, kMax - big, last, 1, out, 8, &fed), THRESH_TRACKER_DONE);
    ASSERT_EQ(fed.runs, 1u);
    EXPECT_EQ(out[0].start, big - 1);
    EXPECT_EQ(thresh_tracker_next(t.get()), kMax);
    ASSERT_EQ(thresh_tracker_flush(t.get(), out), 1);
    EXPECT_EQ(out[0].start, kMax - 1);
    EXPECT_EQ(out[0].length, 1u);
    // The stream is full: one more sample is refused, none is fine.
    EXPECT_EQ(thresh_tracker_feed(t.get(), nullptr, 1, nullptr, 0, nullptr, 0, &fed), THRESH_TRACKER_INVALID);
    EXPECT_EQ(thresh_tracker_feed(t.get(), nullptr, 0, nullptr, 0, nullptr, 0, &fed), THRESH_TRACKER_DONE);

    // A run over the whole stream with the widest gap.
    const tracker_ptr all(thresh_tracker_new(kMax, 7));
    const uint64_t ends[] = {7, 7 + kMax - 1};
    ASSERT_EQ(thresh_tracker_feed(all.get(), nullptr, kMax, ends, 2, out, 8, &fed), THRESH_TRACKER_DONE);
    EXPECT_EQ(fed.runs, 0u);
    ASSERT_EQ(thresh_tracker_flush(all.get(), out), 1);
    EXPECT_EQ(out[0].start, 7u);
    EXPECT_EQ(out[0].length, kMax);
}

// Wrong kept numbers: the call stops before the first wrong one, having taken
// and handed out what precedes it, and the stream goes on right afterwards.
TEST(Runs, WrongKeptNumbersStopTheCallBeforeThem) {
    const uint64_t n = 40, first = 1000;
    std::vector<float> s(2 * n, 0.f);
    struct bad_case {
        const char *what;
        std::vector<uint64_t> kept;  // numbers; the last one is wrong
        uint64_t samples, runs;      // what the call takes and hands out before it
    };
    const bad_case cases[] = {
        {"repeated", {first + 2, first + 9, first + 9}, 10, 1},
        {"descending", {first + 2, first + 9, first + 4}, 10, 1},
        {"before the call", {first - 1}, 0, 0},
        {"far before the call", {0}, 0, 0},
        {"at the end of the call", {first + 2, first + n}, 3, 0},
        {"far past the call", {first + 2, first + 20, first + 3 * n}, 21, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const tracker_ptr t(thresh_tracker_new(1, first));
        canaried<thresh_run> out(4);
        thresh_fed fed{};
        EXPECT_EQ(thresh_tracker_feed(t.get(), s.data(), n, c.kept.data(), c.kept.size(), out.data(), 3, &fed),
                  THRESH_TRACKER_INVALID);
        EXPECT_EQ(fed.samples, c.samples);
        EXPECT_EQ(fed.kept, c.kept.size() - 1);
        EXPECT_EQ(fed.runs, c.runs);
        EXPECT_TRUE(out.untouched(c.runs));
        EXPECT_EQ(thresh_tracker_next(t.get()), first + c.samples);
        if (c.runs) EXPECT_EQ(out[0].start, first + 2);
        // The rest of the stream with right numbers.
        const uint64_t later[] = {first + n - 1};
        ASSERT_EQ(thresh_tracker_feed(t.get(), s.data(), n - c.samples, later, 1, out.data(), 3, &fed),
                  THRESH_TRACKER_DONE);
        thresh_run last;
        ASSERT_EQ(thresh_tracker_flush(t.get(), &last), 1);
        EXPECT_EQ(last.start, first + n - 1);
    }
}

// Arguments no call can work with: nothing happens, not even to *fed.
TEST(Runs, BadArgumentsChangeNothing) {
    float s[8] = {5.f, 0.f, 0.f, 0.f, 0.f, 0.f, 5.f, 0.f};
    const uint64_t kept[] = {0};
    const tracker_ptr t(thresh_tracker_new(0, 0));
    thresh_run out[2];
    const thresh_fed untouched{7, 7, 7};
    thresh_fed fed = untouched;
    auto same = [&] { return std::memcmp(&fed, &untouched, sizeof fed) == 0 && thresh_tracker_next(t.get()) == 0; };
    EXPECT_EQ(thresh_tracker_feed(nullptr, s, 4, kept, 1, out, 2, &fed), THRESH_TRACKER_INVALID);
    EXPECT_TRUE(same());
    EXPECT_EQ(thresh_tracker_feed(t.get(), s, 4, kept, 1, out, 2, nullptr), THRESH_TRACKER_INVALID);
    EXPECT_EQ(thresh_tracker_feed(t.get(), s, 4, nullptr, 1, out, 2, &fed), THRESH_TRACKER_INVALID);
    EXPECT_TRUE(same());
    EXPECT_EQ(thresh_tracker_feed(t.get(), s, 4, kept, 1, nullptr, 2, &fed), THRESH_TRACKER_INVALID);
    EXPECT_TRUE(same());
    EXPECT_EQ(thresh_tracker_scan(nullptr, nullptr, s, 4, 1.f, out, 2, &fed), THRESH_TRACKER_INVALID);
    EXPECT_EQ(thresh_tracker_scan(t.get(), nullptr, s, 4, 1.f, out, 2, nullptr), THRESH_TRACKER_INVALID);
    EXPECT_EQ(thresh_tracker_scan(t.get(), nullptr, nullptr, 4, 1.f, out, 2, &fed), THRESH_TRACKER_INVALID);
    EXPECT_EQ(thresh_tracker_scan(t.get(), nullptr, s, 4, 1.f, nullptr, 2, &fed), THRESH_TRACKER_INVALID);
    EXPECT_TRUE(same());
    EXPECT_EQ(thresh_tracker_peek(t.get(), out), 0);
    EXPECT_EQ(thresh_tracker_flush(nullptr, out), 0);
    EXPECT_EQ(thresh_tracker_peek(nullptr, out), 0);
    EXPECT_EQ(thresh_tracker_next(nullptr), 0u);
    thresh_tracker_free(nullptr);
    // With no room at all a call still takes samples up to the first decision.
    EXPECT_EQ(thresh_tracker_feed(t.get(), s, 4, kept, 1, nullptr, 0, &fed), THRESH_TRACKER_FULL);
    EXPECT_EQ(fed.samples, 1u);
    EXPECT_EQ(fed.kept, 1u);
    EXPECT_EQ(thresh_tracker_flush(t.get(), nullptr), 0);
    EXPECT_EQ(thresh_tracker_peek(t.get(), nullptr), 0);
    ASSERT_EQ(thresh_tracker_peek(t.get(), out), 1);
    EXPECT_EQ(out[0].start, 0u);
}

// ---- Scanning ------------------------------------------------------------------

class Scan : public TeamTest {};

// Runs of thresh_tracker_scan, with and without a scanner, over a stream of
// several slices cut at random, with small output arrays: the reference's runs
// on the reference's kept samples. After a stop the rest is sometimes passed in
// shorter calls than the slice already scanned.
TEST_P(Scan, MatchesTheReferenceAcrossSlicesAndStops) {
    const uint64_t n = 2 * THRESH_BLOCK_LEN + 4321;
    const float threshold = 1.5f;
    const auto s = bursty(n, threshold, 21);
    const auto kept = kept_positions(s.data(), n, threshold);
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    std::mt19937_64 rng(GetParam());
    for (uint64_t gap : {uint64_t(0), uint64_t(7), kMax}) {
        const auto want = reference(s.data(), kMax - 100, kept, gap);
        for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
            for (uint64_t capacity : {uint64_t(1), uint64_t(5), uint64_t(100000)}) {
                SCOPED_TRACE(testing::Message() << "gap " << gap << " capacity " << capacity << (with ? "" : " no scanner"));
                const tracker_ptr t(thresh_tracker_new(gap, kMax - 100));
                std::vector<thresh_run> got;
                std::uniform_int_distribution<uint64_t> len(0, 1500000);
                uint64_t pos = 0, found = 0;
                while (pos < n) {
                    uint64_t end = std::min(n, pos + len(rng));
                    canaried<thresh_run> out(capacity + 2);
                    thresh_fed fed{};
                    const int status = thresh_tracker_scan(t.get(), with, s.data() + 2 * pos, end - pos, threshold,
                                                           out.data(), capacity, &fed);
                    ASSERT_NE(status, THRESH_TRACKER_INVALID);
                    EXPECT_TRUE(out.untouched(fed.runs));
                    got.insert(got.end(), out.buf.begin(), out.buf.begin() + fed.runs);
                    pos += fed.samples;
                    found += fed.kept;
                    EXPECT_EQ(status == THRESH_TRACKER_DONE, pos == end);
                }
                EXPECT_EQ(found, kept.size());
                thresh_run last;
                if (thresh_tracker_flush(t.get(), &last)) got.push_back(last);
                expect_runs(got, want);
            }
        }
    }
}

// A call stopped for room keeps the kept numbers found after the stop, but not
// for another threshold: the rest is scanned again with it.
TEST_P(Scan, ThresholdChangedAfterAStopScansAgain) {
    const uint64_t n = 200000;
    const auto s = bursty(n, 1.5f, 22);
    const tracker_ptr t(thresh_tracker_new(0, 0));
    thresh_run out[1];
    thresh_fed fed;
    ASSERT_EQ(thresh_tracker_scan(t.get(), nullptr, s.data(), n, 1.5f, out, 1, &fed), THRESH_TRACKER_FULL);
    const uint64_t at = fed.samples;
    std::vector<uint64_t> kept;
    for (uint64_t k : kept_positions(s.data(), at, 1.5f)) kept.push_back(k);
    for (uint64_t k : kept_positions(s.data() + 2 * at, n - at, 30.f)) kept.push_back(at + k);
    auto want = reference(s.data(), 0, kept, 0);
    std::vector<thresh_run> got = {out[0]};
    std::vector<thresh_run> rest(n);
    ASSERT_EQ(thresh_tracker_scan(t.get(), nullptr, s.data() + 2 * at, n - at, 30.f, rest.data(), n, &fed),
              THRESH_TRACKER_DONE);
    got.insert(got.end(), rest.begin(), rest.begin() + fed.runs);
    if (thresh_tracker_flush(t.get(), rest.data())) got.push_back(rest[0]);
    expect_runs(got, want);
}

INSTANTIATE_TEST_SUITE_P(Threads, Scan, ::testing::ValuesIn(kThreads));

// ---- The C++ layer ---------------------------------------------------------------

std::vector<thresh_cpp::sample> as_samples(const std::vector<float> &s) {
    std::vector<thresh_cpp::sample> z(s.size() / 2);
    std::memcpy(z.data(), s.data(), s.size() * sizeof(float));
    return z;
}

// feed and scan hand out the reference's runs, more than one batch per call.
TEST(CppTracker, FeedAndScanGiveTheReferenceRuns) {
    const uint64_t n = 300000;
    const auto s = bursty(n, 1.5f, 31);
    const auto z = as_samples(s);
    const auto kept = kept_positions(s.data(), n, 1.5f);
    std::vector<uint64_t> numbers;
    for (uint64_t k : kept) numbers.push_back(k + 42);
    const auto want = reference(s.data(), 42, kept, 3);
    ASSERT_GT(want.size(), 1000u);
    const std::span<const thresh_cpp::sample> all(z);

    std::vector<thresh_run> fed, scanned, blind;
    auto into = [](std::vector<thresh_run> &v) { return [&v](const thresh_cpp::run &r) { v.push_back(r); }; };
    thresh_cpp::tracker a(3, 42), b(3, 42), c(3, 42);
    thresh_cpp::scanner scan;
    const std::span<const uint64_t> ks(numbers);
    const size_t half = size_t(std::lower_bound(numbers.begin(), numbers.end(), 42 + n / 2) - numbers.begin());
    a.feed(all.first(n / 2), ks.first(half), into(fed));
    a.feed(all.subspan(n / 2), ks.subspan(half), into(fed));
    b.scan(all.first(n / 3), 1.5f, scan, into(scanned));
    b.scan(all.subspan(n / 3), 1.5f, into(scanned));
    c.feed(n, ks, into(blind));
    EXPECT_EQ(a.next(), 42 + n);
    EXPECT_TRUE(a.open_run().has_value() == b.open_run().has_value());
    for (auto *t : {&a, &b, &c})
        if (auto r = t->flush()) (t == &a ? fed : t == &b ? scanned : blind).push_back(*r);
    EXPECT_FALSE(a.flush().has_value());
    expect_runs(fed, want);
    expect_runs(scanned, want);
    ASSERT_EQ(blind.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(blind[i].start, want[i].start);
        EXPECT_EQ(blind[i].length, want[i].length);
        EXPECT_TRUE(std::isnan(blind[i].mean) && std::isnan(blind[i].peak));
    }
}

TEST(CppTracker, MisuseThrows) {
    thresh_cpp::tracker t(0, 10);
    const std::vector<thresh_cpp::sample> z(8, {2.f, 0.f});
    const std::vector<uint64_t> wrong = {11, 13, 12};
    std::vector<thresh_cpp::run> got;
    EXPECT_THROW(t.feed(z, wrong, [&](const thresh_cpp::run &r) { got.push_back(r); }), std::invalid_argument);
    ASSERT_EQ(got.size(), 1u) << "the run decided before the wrong number is handed out";
    EXPECT_EQ(got[0].start, 11u);
    EXPECT_EQ(t.next(), 14u);
    thresh_cpp::tracker moved = std::move(t);
    EXPECT_THROW(t.flush(), std::logic_error);
    EXPECT_THROW(t.next(), std::logic_error);
    EXPECT_THROW(t.scan(z, 1.f, [](const thresh_cpp::run &) {}), std::logic_error);
    thresh_cpp::scanner gone;
    thresh_cpp::scanner taken = std::move(gone);
    EXPECT_THROW(moved.scan(z, 1.f, gone, [](const thresh_cpp::run &) {}), std::logic_error);
    EXPECT_EQ(moved.open_run()->start, 13u);
}

}  // namespace
