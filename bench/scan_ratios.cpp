// thresh_scan on 256 MiB in memory against the memory limits, in a fresh
// process with the allocator's default settings: the program a host would be.
// Every round times the read-only pass, writing the output once, and the scan
// with and without a scanner, one after the other; each is reported by its best
// round (other load on a shared machine only ever adds time), with the ratios
// the project aims for and whether this run meets them. The scanner's first
// call, which faults its staging in, is reported apart.
//
// Usage: scan_ratios [rounds (default 7)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "peers.h"
#include "samples.h"
#include "timing.h"
#include "thresh/thresh.h"

namespace {

constexpr uint64_t kSamples = uint64_t(32) << 20;  // 256 MiB of cf32
constexpr float kThreshold = 1.0f;

const char *verdict(double value, double bound) { return value <= bound ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    std::unique_ptr<float[]> samples(new float[2 * kSamples]), values(new float[2 * kSamples]);
    std::unique_ptr<uint64_t[]> indices(new uint64_t[kSamples]);
    peers::write_output(values.get(), indices.get(), kSamples);  // a host reuses its output buffers

    bench::fill_kept(samples.get(), kSamples, 0.001);
    thresh_scanner *scanner = thresh_scanner_new();
    if (!scanner) return 1;
    const double first_call = bench::seconds_of([&] {
        thresh_scan(scanner, samples.get(), kSamples, 0, kThreshold, values.get(), indices.get());
    });
    std::printf("256 MiB scans, best of %d rounds; %s kernels; scanner's first call %.1f ms\n\n", rounds,
                thresh_isa(), first_call * 1e3);
    std::printf("| kept %% | read ms | write ms | scanner ms | no scanner ms | scanner / read | no scanner / read "
                "| scanner / (read + write) |\n|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (double f : {0.0, 0.0001, 0.001, 0.01, 0.1, 0.5, 1.0}) {
        bench::fill_kept(samples.get(), kSamples, f);
        const uint64_t kept = thresh_count(samples.get(), kSamples, kThreshold);
        double read = 1e9, write = 1e9, with = 1e9, without = 1e9;
        for (int r = 0; r < rounds; ++r) {
            volatile uint64_t sink = 0;
            read = std::min(read, bench::seconds_of([&] { sink = peers::read_pass_stream(samples.get(), kSamples); }));
            write = std::min(write, bench::seconds_of([&] { peers::write_output(values.get(), indices.get(), kept); }));
            with = std::min(with, bench::seconds_of([&] {
                sink = thresh_scan(scanner, samples.get(), kSamples, 0, kThreshold, values.get(), indices.get());
            }));
            without = std::min(without, bench::seconds_of([&] {
                sink = thresh_scan(nullptr, samples.get(), kSamples, 0, kThreshold, values.get(), indices.get());
            }));
            (void)sink;
        }
        const bool sparse = f <= 0.01, dense = f >= 0.5;
        std::printf("| %g | %.2f | %.2f | %.2f | %.2f | %.2f %s | %.2f %s | %.2f %s |\n", f * 100, read * 1e3,
                    write * 1e3, with * 1e3, without * 1e3, with / read, sparse ? verdict(with / read, 1.3) : "",
                    without / read, sparse ? verdict(without / read, 2.3) : "", with / (read + write),
                    dense ? verdict(with / (read + write), 1.4) : "");
    }
    thresh_scanner_free(scanner);
    return 0;
}
