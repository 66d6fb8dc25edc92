// thresh_scan and thresh_count against the independent reference: lengths
// around the scanner's pieces, the chunk and the block, and several million;
// starts that are only float-aligned; 64-bit numbering across 2^32 and 2^64;
// canaries past the count; several thread counts; with a scanner and without,
// and one scanner shared by two threads at once.
// Run once per forced instruction set.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "canary.h"
#include "fixtures.h"
#include "reference.h"
#include "thresh/thresh.h"

namespace {

constexpr uint64_t kBlock = THRESH_BLOCK_LEN, kChunk = THRESH_CHUNK_LEN;
// Several million samples, not a multiple of anything the library cuts by, and
// long enough for the streaming stores of long calls.
constexpr uint64_t kLongest = 4 * kBlock + 54321;

struct expected {
    std::vector<float> values;
    std::vector<uint64_t> indices;
};

// The reference over n samples numbered from `first`, widened to 64 bits.
expected reference(const float *s, uint64_t n, uint64_t first, float threshold) {
    const float tsq = threshold * threshold;
    expected e;
    for (uint64_t k = 0; k < n; ++k) {
        if (ref::kept(s[2 * k], s[2 * k + 1], tsq)) {
            e.values.push_back(s[2 * k]);
            e.values.push_back(s[2 * k + 1]);
            e.indices.push_back(first + k);
        }
    }
    return e;
}

// One adversarial stream for every case, with a float of slack for odd starts.
const std::vector<float> &stream() {
    static const std::vector<float> s = [] {
        auto v = ref::adversarial_block(kLongest + 1, 1.5f, 0.02, 4242, kChunk);
        // Dense stretches, so that pieces fill their staging completely.
        for (uint64_t k = kBlock; k < kBlock + 3 * kChunk; ++k) v[2 * k] = 9.f;
        return v;
    }();
    return s;
}

// Scans and checks count, bytes and the canaries past both outputs, which have
// room for every sample (so a scan keeping too many fails rather than writing
// over the heap). For odd n the values start one float past a canary: only a
// float's alignment.
void expect_scan_matches(thresh_scanner *scanner, const float *s, uint64_t n, uint64_t first,
                         float threshold, const expected &want) {
    const size_t shift = n % 2;
    canaried<float> values(2 * n + 16 + shift);
    canaried<uint64_t> indices(n + 8);
    const uint64_t got = thresh_scan(scanner, s, n, first, threshold, values.data() + shift, indices.data());
    ASSERT_EQ(got, want.indices.size());
    EXPECT_TRUE(same_bytes(values.data() + shift, want.values));
    EXPECT_TRUE(same_bytes(indices.data(), want.indices));
    EXPECT_TRUE(values.untouched(0, shift)) << "wrote before the values";
    EXPECT_TRUE(values.untouched(shift + want.values.size())) << "wrote past the kept values";
    EXPECT_TRUE(indices.untouched(want.indices.size())) << "wrote past the kept indices";
    EXPECT_EQ(thresh_count(s, n, threshold), want.indices.size());
}

class Scan : public TeamTest {};

TEST_P(Scan, LengthsStartsAndNumberingMatchReference) {
    // The scanner is made before the team size changes, so it also has to grow.
    const scanner_ptr scanner = scanner_made_for_one(GetParam());
    ASSERT_NE(scanner, nullptr);

    const uint64_t lengths[] = {0,          1,          2,          15,         17,
                                32767,      32768,      32769,      65537,      kChunk - 1,
                                kChunk,     kChunk + 1, 2 * kChunk + 1, kBlock - 1, kBlock,     kBlock + 1,
                                kLongest};
    const uint64_t firsts[] = {0, (uint64_t(1) << 32) - 1000, (uint64_t(1) << 63) - 3,
                               ~uint64_t(0) - 5};  // the last wraps past 2^64
    const auto &s = stream();
    for (uint64_t n : lengths) {
        for (size_t shift : {0, 1}) {  // an odd start pairs the floats the other way
            const float *at = s.data() + shift;
            const uint64_t first = firsts[(n + shift) % 4];
            const expected want = reference(at, n, first, 1.5f);
            for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
                SCOPED_TRACE(testing::Message() << "n=" << n << " shift=" << shift << " first="
                                                << first << (with ? " scanner" : " no scanner"));
                expect_scan_matches(with, at, n, first, 1.5f, want);
            }
        }
    }
}

TEST_P(Scan, EveryAndNoSampleKept) {
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    const uint64_t n = kBlock + 777;
    std::vector<float> s(2 * n);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 3 == 0) ? -0.f : float(i % 1000) + 1.f;
    const uint64_t first = (uint64_t(1) << 32) - 10;
    for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
        for (float threshold : {0.5f, ref::nan, 2e19f}) {
            SCOPED_TRACE(testing::Message() << "threshold=" << threshold << (with ? " scanner" : ""));
            expect_scan_matches(with, s.data(), n, first, threshold, reference(s.data(), n, first, threshold));
        }
    }
}

// thresh_scan_bounded: the first `capacity` kept samples exactly, nothing past
// them, and the whole count returned.
TEST_P(Scan, BoundedScanWritesTheFirstCapacityKept) {
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    const auto &s = stream();
    const uint64_t n = kBlock + 3 * kChunk + 5;  // with the dense stretch
    const expected all = reference(s.data(), n, 3, 1.5f);
    const uint64_t kept = all.indices.size();
    for (uint64_t capacity : {uint64_t(0), uint64_t(1), kept / 3, kept - 1, kept}) {
        for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
            SCOPED_TRACE(testing::Message() << "capacity=" << capacity << (with ? " scanner" : ""));
            canaried<float> values(2 * capacity + 16);
            canaried<uint64_t> indices(capacity + 8);
            ASSERT_EQ(thresh_scan_bounded(with, s.data(), n, 3, 1.5f, capacity, values.data(), indices.data()), kept);
            EXPECT_EQ(std::memcmp(values.data(), all.values.data(), 2 * capacity * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(indices.data(), all.indices.data(), capacity * sizeof(uint64_t)), 0);
            EXPECT_TRUE(values.untouched(2 * capacity));
            EXPECT_TRUE(indices.untouched(capacity));
        }
    }
}

// One scanner per host thread, all scanning at once, and NULL beside them.
TEST_P(Scan, ScannersOnSeveralHostThreadsAtOnce) {
    const auto &s = stream();
    const uint64_t n = kBlock + 3;
    const expected want = reference(s.data(), n, 7, 1.5f);
#pragma omp parallel num_threads(3)
    {
        const int t = omp_get_thread_num();
        scanner_ptr mine(t == 2 ? nullptr : thresh_scanner_new());
        canaried<float> values(want.values.size() + 16);
        canaried<uint64_t> indices(want.indices.size() + 8);
        for (int round = 0; round < 2; ++round) {
            const uint64_t got = thresh_scan(mine.get(), s.data(), n, 7, 1.5f, values.data(), indices.data());
#pragma omp critical
            {
                EXPECT_TRUE(t == 2 || mine) << "thread " << t;
                EXPECT_EQ(got, want.indices.size()) << "thread " << t;
                EXPECT_TRUE(same_bytes(values.data(), want.values)) << "thread " << t;
                EXPECT_TRUE(same_bytes(indices.data(), want.indices)) << "thread " << t;
                EXPECT_TRUE(values.untouched(want.values.size()));
            }
        }
    }
}

// One scanner shared by two host threads at once, which the library makes safe:
// a call that finds the scanner in use runs without it. The two threads scan
// different ranges at different thresholds, so a call that used the other's
// staging, or staging freed when the other grew it, would give wrong bytes.
TEST_P(Scan, OneScannerSharedByTwoThreadsGivesEachTheRightResult) {
    omp_set_num_threads(1);  // made for one thread: the calls grow it while the other runs
    const scanner_ptr shared(thresh_scanner_new());
    ASSERT_NE(shared, nullptr);
    const auto &s = stream();
    struct job {
        const float *at;
        uint64_t n, first;
        float threshold;
    } const jobs[2] = {{s.data(), 3 * kChunk + 5, 11, 1.5f}, {s.data() + 2 * kBlock + 1, kBlock - 3, 1u << 31, 0.5f}};
    expected want[2];
    for (int j = 0; j < 2; ++j) want[j] = reference(jobs[j].at, jobs[j].n, jobs[j].first, jobs[j].threshold);
    // Both threads start together and go on until their calls have overlapped
    // a few times (or a round limit on a machine that runs them in turn).
    constexpr int kMinRounds = 4, kMaxRounds = 200, kOverlaps = 8;
    std::atomic<int> ready{0}, inside{0}, overlaps{0};
    int rounds[2] = {0, 0}, wrong[2] = {0, 0};
    std::thread threads[2];
    for (int j = 0; j < 2; ++j)
        threads[j] = std::thread([&, j] {
            omp_set_num_threads(GetParam());  // a host thread starts with the runtime's default
            const job &my = jobs[j];
            canaried<float> values(want[j].values.size() + 16);
            canaried<uint64_t> indices(want[j].indices.size() + 8);
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            for (int &round = rounds[j]; round < kMaxRounds && (round < kMinRounds || overlaps.load() < kOverlaps);
                 ++round) {
                if (inside.fetch_add(1) > 0) overlaps.fetch_add(1);
                const uint64_t got = thresh_scan(shared.get(), my.at, my.n, my.first, my.threshold, values.data(),
                                                 indices.data());
                inside.fetch_sub(1);
                wrong[j] += got != want[j].indices.size() || !same_bytes(values.data(), want[j].values) ||
                            !same_bytes(indices.data(), want[j].indices) ||
                            !values.untouched(want[j].values.size()) || !indices.untouched(want[j].indices.size());
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong[0], 0) << "of " << rounds[0] << " rounds on thread 0";
    EXPECT_EQ(wrong[1], 0) << "of " << rounds[1] << " rounds on thread 1";
    if (overlaps.load() == 0) std::printf("note: the two threads' calls never overlapped\n");

    // Free again, it serves a call with its staging as before.
    expect_scan_matches(shared.get(), jobs[1].at, jobs[1].n, jobs[1].first, jobs[1].threshold, want[1]);
}

// Outputs that start anywhere in a page, in steps of a sample, the way a
// caller's malloc'd output lies against the scanner's page-aligned staging:
// the copies into them take different paths by how far apart the two lie.
TEST_P(Scan, OutputsAnywhereInAPageMatchReference) {
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    const auto &s = stream();
    const uint64_t n = kBlock + 3 * kChunk;  // past a window of two threads, into the dense stretch
    const expected want = reference(s.data(), n, 0, 1.5f);
    const size_t page = 4096 / sizeof(float), slack = 2 * page;
    canaried<float> values(2 * n + slack);
    canaried<uint64_t> indices(n + 8);
    const size_t into = (page - reinterpret_cast<uintptr_t>(values.data()) / sizeof(float) % page) % page;
    for (size_t offset = 0; offset <= 16; offset += 2) {  // floats past a page's start
        float *out = values.data() + into + offset;
        for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
            SCOPED_TRACE(testing::Message() << "offset=" << offset << (with ? " scanner" : " no scanner"));
            const uint64_t got = thresh_scan(with, s.data(), n, 0, 1.5f, out, indices.data());
            ASSERT_EQ(got, want.indices.size());
            EXPECT_TRUE(same_bytes(out, want.values));
            EXPECT_TRUE(same_bytes(indices.data(), want.indices));
            EXPECT_TRUE(values.untouched(0, into + offset)) << "wrote before the values";
            EXPECT_TRUE(values.untouched(into + offset + want.values.size())) << "wrote past the kept values";
            EXPECT_TRUE(indices.untouched(want.indices.size())) << "wrote past the kept indices";
            std::fill(values.buf.begin(), values.buf.end(), canaried<float>::canary());
            std::fill(indices.buf.begin(), indices.buf.end(), canaried<uint64_t>::canary());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, Scan, ::testing::ValuesIn(kThreads));

TEST(Scanner, FreeingNullDoesNothing) { thresh_scanner_free(nullptr); }

// Default teams past THRESH_THREADS_MAX run capped at it: the same results, nothing past them.
TEST(Scanner, LargeTeamsMatchReference) {
    const auto &s = stream();
    const expected want = reference(s.data(), kLongest, 5, 1.5f);
    const int before = omp_get_max_threads();
    for (int team : {70, 130, 300}) {
        omp_set_num_threads(team);
        const scanner_ptr scanner(thresh_scanner_new());
        ASSERT_NE(scanner, nullptr);
        for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
            SCOPED_TRACE(testing::Message() << "team=" << team << (with ? " scanner" : " no scanner"));
            expect_scan_matches(with, s.data(), kLongest, 5, 1.5f, want);
        }
    }
    omp_set_num_threads(before);
}

}  // namespace
