// The drivers as a host program really calls them: from several host threads at
// once, from inside the host's own OpenMP parallel region (nested parallelism
// on and off), and at the thread count OMP_NUM_THREADS sets (CTest runs this
// binary once per count). Every call writes its own outputs, and every result
// must be the reference's bytes. Also built with ThreadSanitizer by the trust
// suite, where the same calls must show no data race.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "canary.h"
#include "reference.h"
#include "thresh/thresh.h"

namespace {

constexpr size_t kBlock = THRESH_BLOCK_LEN;
constexpr size_t kChunks = THRESH_CHUNK_COUNT;
constexpr size_t kChunkLen = THRESH_CHUNK_LEN;
constexpr float kThreshold = 1.5f;

struct shared_input {
    std::vector<float> samples = ref::adversarial_block(kBlock, kThreshold, 0.05, 4242);
    ref::result want = ref::compact(samples.data(), kBlock, 0, kThreshold * kThreshold);
};

const shared_input &input() {
    static const shared_input in;
    return in;
}

// Outputs of one whole-block call, canaried past the end.
struct block_outputs {
    canaried<float> values{2 * kBlock + 8};
    canaried<uint32_t> indices{kBlock + 4};
    uint32_t count = 0;
};

using staging_outputs = staging_buffers;

enum class method { two_pass, staged, many };
const char *name(method m) { return m == method::two_pass ? "thresh" : m == method::staged ? "thresh2" : "thresh_many"; }

// One call of `m` on the shared input, with no gtest assertion inside: this may
// run on any thread.
struct one_call {
    method m;
    std::unique_ptr<block_outputs> block = std::make_unique<block_outputs>();
    std::unique_ptr<staging_outputs> stage;

    explicit one_call(method which) : m(which) {
        if (m == method::many) stage = std::make_unique<staging_outputs>();
    }
    void run() {
        const float *s = input().samples.data();
        switch (m) {
            case method::two_pass:
                block->count = thresh(s, block->values.data(), block->indices.data(), kThreshold);
                break;
            case method::staged:
                block->count = thresh2(s, block->values.data(), block->indices.data(), kThreshold);
                break;
            case method::many:
                thresh_many(s, stage->value_ptrs, stage->index_ptrs, stage->counts.data(), kThreshold);
                break;
        }
    }
    // Joins the chunks' staging buffers into one result, checking their canaries.
    void expect_reference() const {
        const ref::result &want = input().want;
        SCOPED_TRACE(name(m));
        if (m != method::many) {
            ASSERT_EQ(block->count, want.indices.size());
            EXPECT_TRUE(same_bytes(block->values.buf.data(), want.values));
            EXPECT_TRUE(same_bytes(block->indices.buf.data(), want.indices));
            EXPECT_TRUE(block->values.untouched(2 * size_t(block->count)));
            EXPECT_TRUE(block->indices.untouched(block->count));
            return;
        }
        std::vector<float> values;
        std::vector<uint32_t> indices;
        EXPECT_TRUE(stage->counts.untouched(kChunks));
        for (size_t c = 0; c < kChunks; ++c) {
            const uint32_t n = stage->counts.buf[c];
            ASSERT_LE(n, kChunkLen);
            values.insert(values.end(), stage->values[c].buf.begin(), stage->values[c].buf.begin() + 2 * n);
            indices.insert(indices.end(), stage->indices[c].buf.begin(), stage->indices[c].buf.begin() + n);
            EXPECT_TRUE(stage->values[c].untouched(2 * size_t(n))) << "chunk " << c;
            EXPECT_TRUE(stage->indices[c].untouched(n)) << "chunk " << c;
        }
        ASSERT_EQ(indices.size(), want.indices.size());
        EXPECT_TRUE(same_bytes(values.data(), want.values));
        EXPECT_TRUE(same_bytes(indices.data(), want.indices));
    }
};

const method kMethods[] = {method::two_pass, method::staged, method::many};

// The thread count the environment asks for is the one the drivers get, and
// the results do not depend on it.
TEST(Concurrency, ThreadCountFromEnvironment) {
    if (const char *env = std::getenv("OMP_NUM_THREADS"); env && *env)
        EXPECT_EQ(omp_get_max_threads(), std::atoi(env));
    for (method m : kMethods) {
        one_call call(m);
        call.run();
        call.expect_reference();
    }
}

// Several host threads, each with its own outputs, call all three drivers at
// once, twice over so that calls overlap in different phases.
TEST(Concurrency, HostThreadsCallingAtOnce) {
    input();  // built once, before the threads start
    std::vector<one_call> calls;
    for (int round = 0; round < 2; ++round)
        for (method m : kMethods) calls.emplace_back(m);
    std::vector<std::thread> threads;
    for (auto &call : calls) threads.emplace_back([&call] { call.run(); });
    for (auto &t : threads) t.join();
    for (const auto &call : calls) call.expect_reference();
}

// Calls from every thread of the host's own parallel region: with nesting off
// each driver runs on one thread, with nesting on it forks a team of its own.
TEST(Concurrency, CallsFromInsideAParallelRegion) {
    input();
    const int saved_levels = omp_get_max_active_levels();
    for (int levels : {1, 2}) {
        omp_set_max_active_levels(levels);
        std::vector<one_call> calls;
        for (int i = 0; i < 3; ++i)
            for (method m : kMethods) calls.emplace_back(m);
#pragma omp parallel for num_threads(3) schedule(dynamic, 1)
        for (int i = 0; i < int(calls.size()); ++i) calls[i].run();
        SCOPED_TRACE(testing::Message() << "max active levels " << levels);
        for (const auto &call : calls) call.expect_reference();
    }
    omp_set_max_active_levels(saved_levels);
}

}  // namespace
