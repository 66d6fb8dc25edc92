// thresh2 and the scanner when the heap says no: each allocation fails in turn.
// This binary interposes malloc and free (the library's calls resolve to these),
// fails the armed allocation (of the staging's size for thresh2, of any size
// for the scanner), and records every block handed out and released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <omp.h>

#include "canary.h"
#include "fixtures.h"
#include "reference.h"
#include "thresh/thresh.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

namespace {

// thresh2's staging: per chunk 1 MiB of values and 512 KiB of numbers, in one block.
constexpr size_t kStagingBytes = THRESH_CHUNK_COUNT * (2 * sizeof(float) + sizeof(uint32_t)) * THRESH_CHUNK_LEN;

std::atomic<bool> armed{false};
std::atomic<int> staging_calls{0};
int fail_at = -1;  // which staging-size allocation fails (0-based), -1 for none
// Staging buffers handed out and not yet freed. A fixed array, because the
// bookkeeping itself must not allocate (free would re-enter itself).
std::mutex live_mutex;
void *live[64];
int allocated = 0, failed = 0;

int live_count() {
    std::lock_guard<std::mutex> lock(live_mutex);
    return int(std::count_if(std::begin(live), std::end(live), [](void *p) { return p != nullptr; }));
}

// The scanner's mode: every allocation counts, and the one numbered
// any_fail_at (0-based, -1 for none) fails.
std::atomic<bool> any_armed{false};
std::atomic<int> any_calls{0};
int any_fail_at = -1;

}  // namespace

extern "C" void *malloc(size_t size) {
    if (any_armed.load()) {
        if (any_calls.fetch_add(1) == any_fail_at) return nullptr;
        void *p = __libc_malloc(size);
        std::lock_guard<std::mutex> lock(live_mutex);
        auto slot = std::find(std::begin(live), std::end(live), nullptr);
        if (p && slot != std::end(live)) *slot = p;
        return p;
    }
    if (!armed.load() || size != kStagingBytes) return __libc_malloc(size);
    const int call = staging_calls.fetch_add(1);
    if (call == fail_at) {
        ++failed;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    std::lock_guard<std::mutex> lock(live_mutex);
    if (p) *std::find(std::begin(live), std::end(live), nullptr) = p;
    ++allocated;
    return p;
}

extern "C" void free(void *p) {
    if (p && (armed.load() || any_armed.load())) {
        std::lock_guard<std::mutex> lock(live_mutex);
        auto it = std::find(std::begin(live), std::end(live), p);
        if (it != std::end(live)) *it = nullptr;
    }
    __libc_free(p);
}

namespace {

TEST(Thresh2AllocationFailure, EachAllocationFailingGivesTheSameResultAndLeaksNothing) {
    const size_t n = THRESH_BLOCK_LEN;
    const auto s = ref::adversarial_block(n, 1.5f, 0.01, 31);
    canaried<float> want_v(2 * n + 4);
    canaried<uint32_t> want_i(n + 2);
    const uint32_t want = thresh(s.data(), want_v.data(), want_i.data(), 1.5f);

    for (int f = -1; f < 1; ++f) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << f);
        canaried<float> got_v(2 * n + 4);
        canaried<uint32_t> got_i(n + 2);
        fail_at = f;
        staging_calls = 0;
        allocated = failed = 0;
        armed = true;
        const uint32_t got = thresh2(s.data(), got_v.data(), got_i.data(), 1.5f);
        armed = false;
        // One block for all sixteen buffers: sixteen blocks would go back to the
        // kernel after each call under glibc's default policy.
        EXPECT_EQ(staging_calls.load(), 1) << "the staging is asked for in one block";
        EXPECT_EQ(failed, f >= 0 ? 1 : 0);
        EXPECT_EQ(allocated, f >= 0 ? 0 : 1);
        EXPECT_EQ(live_count(), 0) << "staging buffers leaked";
        ASSERT_EQ(got, want);
        EXPECT_EQ(0, std::memcmp(got_v.data(), want_v.data(), got_v.buf.size() * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(got_i.data(), want_i.data(), got_i.buf.size() * sizeof(uint32_t)));
    }
}

TEST(ScannerAllocationFailure, EachAllocationFailingGivesNullAndLeaksNothing) {
    thresh_scanner_free(thresh_scanner_new());  // let the OpenMP runtime settle its own memory
    any_fail_at = -1;
    any_calls = 0;
    any_armed = true;
    thresh_scanner_free(thresh_scanner_new());
    any_armed = false;
    const int calls = any_calls.load();
    ASSERT_GT(calls, 0);
    EXPECT_EQ(live_count(), 0) << "a freed scanner left memory behind";
    for (int f = 0; f < calls; ++f) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << f);
        any_fail_at = f;
        any_calls = 0;
        any_armed = true;
        thresh_scanner *s = thresh_scanner_new();
        any_armed = false;
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(live_count(), 0) << "a failed thresh_scanner_new leaked";
        thresh_scanner_free(s);
    }
}

// A scanner made for one thread whose staging cannot grow when the team does
// still gives the reference result, on the staging it has.
TEST(ScannerAllocationFailure, StagingThatCannotGrowGivesTheSameResult) {
    omp_set_num_threads(1);
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    omp_set_num_threads(4);
    const size_t n = 2 * THRESH_BLOCK_LEN + 5;
    const auto s = ref::adversarial_block(n, 1.5f, 0.05, 77);
    const ref::result want = ref::compact(s.data(), uint32_t(n), 0, 1.5f * 1.5f);
    canaried<float> values(want.values.size() + 8);
    canaried<uint64_t> indices(want.indices.size() + 4);
    // A first call without a scanner, so the runtime's team of four exists
    // before the heap is failed.
    ASSERT_EQ(thresh_scan(nullptr, s.data(), n, 0, 1.5f, values.data(), indices.data()), want.indices.size());
    for (int f : {0, -1}) {  // the growth fails, then succeeds
        any_fail_at = f;
        any_calls = 0;
        any_armed = true;
        const uint64_t got = thresh_scan(scanner.get(), s.data(), n, 0, 1.5f, values.data(), indices.data());
        any_armed = false;
        ASSERT_EQ(got, want.indices.size());
        EXPECT_TRUE(same_bytes(values.data(), want.values));
        for (size_t m = 0; m < got; ++m) ASSERT_EQ(indices[m], want.indices[m]);
        EXPECT_TRUE(values.untouched(want.values.size()));
        EXPECT_TRUE(indices.untouched(want.indices.size()));
    }
    any_calls = 0;
    any_armed = true;
    thresh_scan(scanner.get(), s.data(), n, 0, 1.5f, values.data(), indices.data());
    any_armed = false;
    EXPECT_EQ(any_calls.load(), 0) << "a warm scanner allocated";
}

// A run tracker: NULL without leaks when any allocation fails, and nothing
// allocated by its calls once made (with a scanner that has served a call).
TEST(TrackerAllocationFailure, EachAllocationFailingGivesNullAndCallsAllocateNothing) {
    {  // blocks earlier tests freed while nothing was armed
        std::lock_guard<std::mutex> lock(live_mutex);
        std::fill(std::begin(live), std::end(live), nullptr);
    }
    any_fail_at = -1;
    any_calls = 0;
    any_armed = true;
    thresh_tracker_free(thresh_tracker_new(3, 0));
    any_armed = false;
    const int calls = any_calls.load();
    ASSERT_GT(calls, 0);
    EXPECT_EQ(live_count(), 0) << "a freed tracker left memory behind";
    for (int f = 0; f < calls; ++f) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << f);
        any_fail_at = f;
        any_calls = 0;
        any_armed = true;
        thresh_tracker *t = thresh_tracker_new(3, 0);
        any_armed = false;
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(live_count(), 0) << "a failed thresh_tracker_new leaked";
        thresh_tracker_free(t);
    }

    const size_t n = 600000;
    const auto s = ref::adversarial_block(n, 1.5f, 0.05, 78);
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    std::vector<float> values(2 * n);
    std::vector<uint64_t> kept(n);
    const uint64_t count = thresh_scan(scanner.get(), s.data(), n, 0, 1.5f, values.data(), kept.data());
    thresh_tracker *fed = thresh_tracker_new(3, 0), *scanned = thresh_tracker_new(3, 0);
    ASSERT_TRUE(fed && scanned);
    thresh_run runs[16];
    thresh_fed took;
    any_fail_at = -1;
    any_calls = 0;
    any_armed = true;
    for (uint64_t at = 0, j = 0; at < n;) {
        thresh_tracker_feed(fed, s.data() + 2 * at, n - at, kept.data() + j, count - j, runs, 16, &took);
        at += took.samples;
        j += took.kept;
    }
    for (uint64_t at = 0; at < n; at += took.samples)
        thresh_tracker_scan(scanned, scanner.get(), s.data() + 2 * at, n - at, 1.5f, runs, 16, &took);
    thresh_tracker_finish(fed, runs);
    any_armed = false;
    EXPECT_EQ(any_calls.load(), 0) << "a tracker call allocated";
    thresh_tracker_free(fed);
    thresh_tracker_free(scanned);
}

}  // namespace
