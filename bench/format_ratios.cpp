// thresh_scan_format on samples stored as integers, in a fresh process:
//  1. 64 MiB of cu8 from memory (the caches flushed by reading 256 MiB of
//     other data before each timed call) against a read-only pass over the
//     same bytes, at 0, 0.1 and 1% kept, the kept samples alone and in
//     bursts of 64;
//  2. 2^25 samples stored as cu8 and as ci16 against the same samples
//     converted to cf32 and scanned by thresh_scan, at 0.1% kept (samples
//     per second).
// Every variant of a table runs once per round, one after the other, and is
// reported by the median of its rounds (the best in brackets), with the
// ratios the project aims for and whether this run meets them.
//
// Usage: format_ratios [rounds (default 11)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "peers.h"
#include "timing.h"
#include "thresh/thresh.h"

namespace {

constexpr float kThreshold = 0.5f;
constexpr uint64_t kPattern = uint64_t(1) << 20;  // one random MiB-sample pattern, repeated
constexpr uint64_t kEvictBytes = uint64_t(256) << 20;

// n samples of T (uint8_t as cu8, int16_t as ci16), a fraction f of them
// loud, in bursts of `burst` samples (1: each sample loud on its own, with
// probability f; longer: as a recording holds transmissions): quiet ones well
// inside the threshold, loud ones well outside it.
template <class T>
std::unique_ptr<T[]> stored(uint64_t n, double f, uint32_t burst = 1) {
    std::unique_ptr<T[]> s(new T[2 * n]);
    std::mt19937_64 rng(42);
    const double full = std::is_same_v<T, uint8_t> ? 128 : 32768, zero = std::is_same_v<T, uint8_t> ? 127.5 : 0;
    std::uniform_real_distribution<double> quiet(-0.3, 0.3), loud(0.6, 0.99);
    std::bernoulli_distribution starts(f / burst);
    uint32_t left = 0;  // loud samples left in the current burst
    for (uint64_t j = 0; j < std::min(n, kPattern); ++j) {
        if (left == 0 && starts(rng)) left = burst;
        s[2 * j] = T(zero + full * (left > 0 ? loud(rng) : quiet(rng)));
        s[2 * j + 1] = T(zero + full * quiet(rng));
        left -= left > 0;
    }
    for (uint64_t at = kPattern; at < n; at += kPattern)
        std::memcpy(s.get() + 2 * at, s.get(), 2 * sizeof(T) * std::min(kPattern, n - at));
    return s;
}

struct timings {
    std::vector<double> rounds;
    void add(double t) { rounds.push_back(t); }
    double median() const {
        std::vector<double> r = rounds;
        std::sort(r.begin(), r.end());
        return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    }
    double best() const { return *std::min_element(rounds.begin(), rounds.end()); }
};

const char *verdict(bool met) { return met ? "ok" : "MISSED"; }

struct outputs {
    std::unique_ptr<float[]> values;
    std::unique_ptr<uint64_t[]> indices;
    // Room for `room` kept samples, faulted in once: a host reuses its buffers.
    explicit outputs(uint64_t room) : values(new float[2 * room]), indices(new uint64_t[room]) {
        peers::write_output(values.get(), indices.get(), room);
    }
};

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    thresh_scanner *scanner = thresh_scanner_new();
    if (!scanner) return 1;
    std::unique_ptr<float[]> evict(new float[kEvictBytes / sizeof(float)]);
    std::memset(evict.get(), 0, kEvictBytes);
    volatile uint64_t sink = 0;
    const auto flush = [&] { sink = peers::read_pass_stream(evict.get(), kEvictBytes / 8); };

    std::printf("thresh %s, %s kernels; medians of %d rounds, best in brackets\n\n", thresh_version(), thresh_isa(),
                rounds);

    // 1. 64 MiB of cu8 from memory against reading the same bytes.
    const uint64_t n = (uint64_t(64) << 20) / 2;
    std::printf("64 MiB of cu8 (%llu samples) from memory, threshold %g\n\n", (unsigned long long)n, kThreshold);
    std::printf("| kept %% | burst | read ms | scanner ms | no scanner ms | scanner / read | no scanner / read |\n"
                "|---:|---:|---:|---:|---:|---:|---:|\n");
    struct placement {
        double f;
        uint32_t burst;
    } const placements[] = {{0.0, 1}, {0.001, 1}, {0.01, 1}, {0.001, 64}, {0.01, 64}};
    for (const auto [f, burst] : placements) {
        const auto s = stored<uint8_t>(n, f, burst);
        const uint64_t kept = thresh_count_format(s.get(), n, THRESH_CU8, kThreshold);
        outputs out(kept + 1);
        thresh_scan_format(scanner, s.get(), n, 0, THRESH_CU8, kThreshold, out.values.get(), out.indices.get());
        timings read, with, without;
        for (int r = 0; r < rounds; ++r) {
            flush();
            read.add(bench::seconds_of([&] { sink = peers::read_pass_stream(reinterpret_cast<const float *>(s.get()), n / 4); }));
            flush();
            with.add(bench::seconds_of([&] {
                sink = thresh_scan_format(scanner, s.get(), n, 0, THRESH_CU8, kThreshold, out.values.get(),
                                          out.indices.get());
            }));
            flush();
            without.add(bench::seconds_of([&] {
                sink = thresh_scan_format(nullptr, s.get(), n, 0, THRESH_CU8, kThreshold, out.values.get(),
                                          out.indices.get());
            }));
        }
        const double ratio = with.median() / read.median();
        std::printf("| %g | %u | %.2f (%.2f) | %.2f (%.2f) | %.2f (%.2f) | %.2f %s | %.2f |\n", f * 100, burst,
                    read.median() * 1e3,
                    read.best() * 1e3, with.median() * 1e3, with.best() * 1e3, without.median() * 1e3,
                    without.best() * 1e3, ratio, verdict(ratio <= 1.3), without.median() / read.median());
    }

    // 2. Stored integers against the same samples as cf32, with a scanner.
    const uint64_t m = uint64_t(1) << 25;
    std::printf("\n2^25 samples at 0.1%% kept, with a scanner, against the same samples as cf32\n\n");
    std::printf("| stored | ms | Msamples/s | cf32 ms | cf32 Msamples/s | speed-up | aim |\n"
                "|---|---:|---:|---:|---:|---:|---:|\n");
    struct stored_case {
        const char *name;
        thresh_datatype datatype;
        double aim;
    } const cases[] = {{"cu8", THRESH_DATATYPE_CU8, 2.5}, {"ci16", THRESH_DATATYPE_CI16_LE, 1.6}};
    for (const stored_case &c : cases) {
        const bool is_cu8 = c.datatype == THRESH_DATATYPE_CU8;
        std::unique_ptr<uint8_t[]> s8 = is_cu8 ? stored<uint8_t>(m, 0.001) : nullptr;
        std::unique_ptr<int16_t[]> s16 = is_cu8 ? nullptr : stored<int16_t>(m, 0.001);
        const void *s = is_cu8 ? static_cast<const void *>(s8.get()) : s16.get();
        const auto format = thresh_format(thresh_datatype_format(c.datatype));
        std::unique_ptr<float[]> cf32(new float[2 * m]);
        thresh_convert(c.datatype, s, m, cf32.get());
        const uint64_t kept = thresh_count(cf32.get(), m, kThreshold);
        outputs out(kept + 1);
        timings direct, floats;
        for (int r = 0; r < rounds; ++r) {
            flush();
            direct.add(bench::seconds_of([&] {
                sink = thresh_scan_format(scanner, s, m, 0, format, kThreshold, out.values.get(), out.indices.get());
            }));
            flush();
            floats.add(bench::seconds_of([&] {
                sink = thresh_scan(scanner, cf32.get(), m, 0, kThreshold, out.values.get(), out.indices.get());
            }));
        }
        const double speedup = floats.median() / direct.median();
        std::printf("| %s | %.2f (%.2f) | %.0f | %.2f (%.2f) | %.0f | %.2f %s | %.1f |\n", c.name, direct.median() * 1e3,
                    direct.best() * 1e3, m / direct.median() * 1e-6, floats.median() * 1e3, floats.best() * 1e3,
                    m / floats.median() * 1e-6, speedup, verdict(speedup >= c.aim), c.aim);
    }
    (void)sink;
    thresh_scanner_free(scanner);
    return 0;
}
