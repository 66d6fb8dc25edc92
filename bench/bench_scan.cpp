// thresh_scan on a 256 MiB stream in memory, against the memory limit, in one
// run. Default malloc settings: nothing here tunes the allocator.
//
// Names: <what>/<kept fraction in %>. read_pass reads the stream once in
// parallel; write_output writes a scan's output once (pairs and 64-bit
// numbers). Each scan reports its time over the read pass's (to_read) and over
// read pass plus writing its output (to_read_write); the reference times come
// from the same run, measured just before it. block_read and block_scan are the
// same on the stream's first block alone, called again and again as a host
// calls on a buffer in the caches, into the same outputs (new[]'s, 16 bytes
// into a page): block_scan reports its time over block_read's (to_read).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "peers.h"
#include "samples.h"
#include "thresh/thresh.h"

namespace {

constexpr uint64_t kSamples = uint64_t(32) << 20;  // 256 MiB of cf32
constexpr uint64_t kBlock = THRESH_BLOCK_LEN;      // samples of a block_ call
constexpr float kThreshold = 1.0f;
const double kFractions[] = {0.0, 0.0001, 0.001, 0.01, 0.1, 0.5, 1.0};

struct stream {
    std::unique_ptr<float[]> samples{new float[2 * kSamples]};
    std::unique_ptr<float[]> values{new float[2 * kSamples]};
    std::unique_ptr<uint64_t[]> indices{new uint64_t[kSamples]};
    double fraction = -1;
    double read_time = 0, write_time = 0, block_read_time = 0;  // latest reference times, seconds

    // Outputs faulted in once: a host reuses its buffers, and a first touch
    // would measure the kernel's page faults, not the scan.
    stream() {
        peers::write_output(values.get(), indices.get(), kSamples);
    }

    // Samples kept independently with probability f.
    void prepare(double f) {
        if (f == fraction) return;
        bench::fill_kept(samples.get(), kSamples, f);
        fraction = f;
    }
};

stream &data() {
    static stream s;
    return s;
}

std::string percent(double f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", f * 100);
    return buf;
}

double seconds(benchmark::State &state, double total) { return total / double(state.iterations()); }

// Reads the first n samples of the stream.
void run_read_pass(benchmark::State &state, double f, uint64_t n) {
    stream &d = data();
    d.prepare(f);
    for (auto _ : state) benchmark::DoNotOptimize(peers::read_pass_stream(d.samples.get(), n));
    state.SetBytesProcessed(int64_t(state.iterations() * n * 8));
}

void run_write_output(benchmark::State &state, double f) {
    stream &d = data();
    d.prepare(f);
    const uint64_t kept = thresh_count(d.samples.get(), kSamples, kThreshold);
    for (auto _ : state) {
        peers::write_output(d.values.get(), d.indices.get(), kept);
        benchmark::ClobberMemory();
    }
    state.counters["kept"] = double(kept);
}

// Scans the first n samples with a scanner made once (as a host keeps one) or with none.
void run_scan(benchmark::State &state, double f, bool with_scanner, uint64_t n) {
    stream &d = data();
    d.prepare(f);
    thresh_scanner *scanner = with_scanner ? thresh_scanner_new() : nullptr;
    uint64_t kept = 0;
    for (auto _ : state) {
        kept = thresh_scan(scanner, d.samples.get(), n, 0, kThreshold, d.values.get(), d.indices.get());
        benchmark::DoNotOptimize(kept);
    }
    thresh_scanner_free(scanner);
    state.SetBytesProcessed(int64_t(state.iterations() * n * 8));
    state.counters["kept"] = double(kept);
}

// Keeps the latest reference times so the scans after them can report ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> out = runs;
        for (Run &r : out) {
            const std::string name = r.run_name.function_name;
            const double t = r.GetAdjustedRealTime() * 1e-9;  // reported in ns
            if (name.rfind("read_pass", 0) == 0) data().read_time = t;
            if (name.rfind("write_output", 0) == 0) data().write_time = t;
            if (name.rfind("block_read", 0) == 0) data().block_read_time = t;
            if (name.rfind("block_scan", 0) == 0 && data().block_read_time > 0)
                r.counters["to_read"] = t / data().block_read_time;
            if (name.rfind("scan", 0) == 0 && data().read_time > 0) {
                r.counters["to_read"] = t / data().read_time;
                r.counters["to_read_write"] = t / (data().read_time + data().write_time);
            }
        }
        ConsoleReporter::ReportRuns(out);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    for (double f : kFractions) {
        const std::string tail = "/" + percent(f);
        auto reg = [&](const std::string &name, auto fn, auto... args) {
            benchmark::RegisterBenchmark((name + tail).c_str(), fn, f, args...)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3);
        };
        reg("read_pass", run_read_pass, kSamples);
        reg("write_output", run_write_output);
        reg("scan_scanner", run_scan, true, kSamples);
        reg("scan_null", run_scan, false, kSamples);
        reg("block_read", run_read_pass, kBlock);
        reg("block_scan", run_scan, true, kBlock);
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
