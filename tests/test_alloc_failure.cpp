// thresh2 when the heap says no: each of its sixteen allocations fails in turn.
// This binary interposes malloc and free (the library's calls resolve to these),
// fails the armed allocation of a staging-buffer size, and records every
// staging buffer handed out and released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "canary.h"
#include "reference.h"
#include "thresh/thresh.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

namespace {

constexpr size_t kValueBytes = 2 * sizeof(float) * THRESH_CHUNK_LEN;
constexpr size_t kIndexBytes = sizeof(uint32_t) * THRESH_CHUNK_LEN;

std::atomic<bool> armed{false};
std::atomic<int> staging_calls{0};
int fail_at = -1;  // which staging-size allocation fails (0-based), -1 for none
// Staging buffers handed out and not yet freed. A fixed array, because the
// bookkeeping itself must not allocate (free would re-enter itself).
std::mutex live_mutex;
void *live[16];
int allocated = 0, failed = 0;

int live_count() {
    std::lock_guard<std::mutex> lock(live_mutex);
    return int(std::count_if(std::begin(live), std::end(live), [](void *p) { return p != nullptr; }));
}

}  // namespace

extern "C" void *malloc(size_t size) {
    if (!armed.load() || (size != kValueBytes && size != kIndexBytes)) return __libc_malloc(size);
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
    if (p && armed.load()) {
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

    for (int f = -1; f < 16; ++f) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << f);
        canaried<float> got_v(2 * n + 4);
        canaried<uint32_t> got_i(n + 2);
        fail_at = f;
        staging_calls = 0;
        allocated = failed = 0;
        armed = true;
        const uint32_t got = thresh2(s.data(), got_v.data(), got_i.data(), 1.5f);
        armed = false;
        EXPECT_EQ(staging_calls.load(), 16) << "every buffer is asked for once";
        EXPECT_EQ(failed, f >= 0 ? 1 : 0);
        EXPECT_EQ(allocated, f >= 0 ? 15 : 16);
        EXPECT_EQ(live_count(), 0) << "staging buffers leaked";
        ASSERT_EQ(got, want);
        EXPECT_EQ(0, std::memcmp(got_v.data(), want_v.data(), got_v.buf.size() * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(got_i.data(), want_i.data(), got_i.buf.size() * sizeof(uint32_t)));
    }
}

}  // namespace
