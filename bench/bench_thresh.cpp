// The drivers on every kernel row, the memory limits and the peers, in one run.
//
// Names: <what>/<row>/<hot|cold>/<kept fraction>. "hot" reuses one block (it
// stays in the caches); "cold" rotates through 512 MiB of copies of it.
// bench/report.py turns the JSON output into ratios to the read-only pass.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/dispatch.h"
#include "peers.h"
#include "thresh/thresh.h"

namespace {

constexpr size_t kBlockFloats = 2 * size_t(THRESH_BLOCK_LEN);
constexpr size_t kColdBlocks = 64;  // 64 x 8 MiB = 512 MiB
constexpr float kThreshold = 1.0f;
const double kFractions[] = {0.0, 0.0001, 0.001, 0.01, 0.1, 0.2, 0.5, 1.0};

struct arena {
    std::unique_ptr<float[]> data{new float[kColdBlocks * kBlockFloats]};
    double fraction = -1;
    size_t next = 0;

    // Makes every block hold samples kept independently with probability f.
    void prepare(double f) {
        if (f == fraction) return;
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<float> quiet(-0.7f, 0.7f), loud(1.5f, 4.f);
        std::bernoulli_distribution strong(f);
        float *b = data.get();
        for (size_t j = 0; j < THRESH_BLOCK_LEN; ++j) {
            if (strong(rng)) {
                b[2 * j] = loud(rng);
                b[2 * j + 1] = quiet(rng);
            } else {
                b[2 * j] = quiet(rng);
                b[2 * j + 1] = quiet(rng);
            }
        }
        for (size_t i = 1; i < kColdBlocks; ++i) std::memcpy(b + i * kBlockFloats, b, kBlockFloats * sizeof(float));
        fraction = f;
    }
    const float *block(bool cold) {
        if (!cold) return data.get();
        next = (next + 1) % kColdBlocks;
        return data.get() + next * kBlockFloats;
    }
};

arena &samples() {
    static arena a;
    return a;
}

struct outputs {
    std::vector<float> values = std::vector<float>(kBlockFloats);
    std::vector<uint32_t> indices = std::vector<uint32_t>(THRESH_BLOCK_LEN);
    std::vector<float> values2 = std::vector<float>(kBlockFloats);
    std::vector<uint32_t> indices2 = std::vector<uint32_t>(THRESH_BLOCK_LEN);
    std::vector<float> values3 = std::vector<float>(kBlockFloats);
    std::vector<uint32_t> indices3 = std::vector<uint32_t>(THRESH_BLOCK_LEN);
};
outputs &out() {
    static outputs o;
    return o;
}

void finish(benchmark::State &state, uint64_t kept) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockFloats * sizeof(float)));
    state.counters["kept"] = double(kept);
}

using driver_fn = uint32_t (*)(const float *, float *, uint32_t *, float);

void run_driver(benchmark::State &state, driver_fn fn, const thresh_impl::kernel_row *row, bool cold, double f) {
    samples().prepare(f);
    thresh_impl::force_row(row);
    uint32_t kept = 0;
    for (auto _ : state) {
        kept = fn(samples().block(cold), out().values.data(), out().indices.data(), kThreshold);
        benchmark::DoNotOptimize(kept);
    }
    thresh_impl::force_row(nullptr);
    finish(state, kept);
}

void run_read_pass(benchmark::State &state, bool cold) {
    samples().prepare(0.0);
    for (auto _ : state) benchmark::DoNotOptimize(peers::read_pass(samples().block(cold)));
    finish(state, 0);
}

void run_copy_output(benchmark::State &state, bool cold, double f) {
    samples().prepare(f);
    const uint32_t kept = thresh(samples().block(false), out().values.data(), out().indices.data(), kThreshold);
    for (auto _ : state) {
        peers::copy_output(out().values.data(), out().indices.data(), out().values2.data(), out().indices2.data(),
                           kept);
        benchmark::ClobberMemory();
    }
    (void)cold;
    finish(state, kept);
}

// The staged method's floor: one read-only pass over the block, then the kept
// output's bytes copied twice (into a staging-sized buffer and out of it).
void run_read_copy2(benchmark::State &state, double f) {
    samples().prepare(f);
    outputs &o = out();
    const uint32_t kept = thresh(samples().block(false), o.values.data(), o.indices.data(), kThreshold);
    for (auto _ : state) {
        benchmark::DoNotOptimize(peers::read_pass(samples().block(false)));
        peers::copy_output(o.values.data(), o.indices.data(), o.values2.data(), o.indices2.data(), kept);
        peers::copy_output(o.values2.data(), o.indices2.data(), o.values3.data(), o.indices3.data(), kept);
        benchmark::ClobberMemory();
    }
    finish(state, kept);
}

void run_copy_if(benchmark::State &state, bool cold, double f) {
    samples().prepare(f);
    size_t kept = 0;
    for (auto _ : state) {
        kept = peers::copy_if_values(samples().block(cold), out().values.data(), kThreshold);
        benchmark::DoNotOptimize(kept);
    }
    finish(state, kept);
}

// thresh2 takes 12 MiB from the heap and gives it back on every call. glibc
// keeps a freed block that large mapped once it has freed one, but a host that
// has fixed its allocator's thresholds may not; this measures thresh2 in a
// host whose settings keep all freed memory mapped.
void run_driver_kept_heap(benchmark::State &state, const thresh_impl::kernel_row *row, bool cold, double f) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    run_driver(state, thresh2, row, cold, f);
}

std::string fraction_name(double f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", f * 100);
    return buf;
}

template <class... Args>
void reg(const char *name, Args &&...args) {
    benchmark::RegisterBenchmark(name, std::forward<Args>(args)...)->UseRealTime()->MinTime(0.2);
}

void register_all() {
    for (bool cold : {false, true}) {
        const std::string temp = cold ? "cold" : "hot";
        reg(("read_pass/-/" + temp + "/-").c_str(), run_read_pass, cold);
        for (double f : kFractions) {
            const std::string tail = "/" + temp + "/" + fraction_name(f);
            for (const thresh_impl::kernel_row *row : thresh_impl::supported_rows()) {
                reg(("thresh/" + std::string(row->name) + tail).c_str(), run_driver,
                                             thresh, row, cold, f);
                reg(("thresh2/" + std::string(row->name) + tail).c_str(), run_driver,
                                             thresh2, row, cold, f);
            }
            reg(("plain_two_pass/-" + tail).c_str(), run_driver, peers::plain_two_pass,
                                         nullptr, cold, f);
#ifdef THRESH_BENCH_VOLK
            reg(("volk_two_pass/-" + tail).c_str(), run_driver, peers::volk_two_pass, nullptr, cold, f);
            reg(("volk_staged/-" + tail).c_str(), run_driver, peers::volk_staged, nullptr, cold, f);
#endif
            reg(("copy_if_1thread/-" + tail).c_str(), run_copy_if, cold, f);
            if (!cold) {
                reg(("copy_output/-" + tail).c_str(), run_copy_output, cold, f);
                reg(("read_copy2/-" + tail).c_str(), run_read_copy2, f);
            }
        }
    }
    // Last: the allocator settings it makes stay for the rest of the process.
    for (bool cold : {false, true})
        for (double f : kFractions)
            reg(("thresh2_kept_heap/" + std::string(thresh_impl::supported_rows()[0]->name) + "/" +
                 (cold ? "cold" : "hot") + "/" + fraction_name(f)).c_str(),
                run_driver_kept_heap, thresh_impl::supported_rows()[0], cold, f);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
#ifdef THRESH_BENCH_VOLK
    benchmark::AddCustomContext("volk_machine", peers::volk_machine());
#endif
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
