// thresh_scan with a scanner set to each team size, against the read-only pass over the same bytes
// with the same number of threads, in one process: every round times each team in turn, the reads
// and the scan back to back (the order turns by round), so other load on the shared machine falls
// on every team alike. Two reads (peers.h): the balanced one, pieces handed out as threads come
// free as the scanner does, is the limit; the one in a fixed share a thread shows what a thread
// slowed by other load costs. Printed raw, a line per round and team; bench/team_sweep.py takes
// the medians.
//
// Usage: team_scan TEAMS GIB ROUNDS [KEPT [SLICE]]
//   TEAMS: comma-separated team sizes (1,2,4); GIB: cf32 in memory (2); KEPT: fraction kept (0.001);
//   SLICE: the scan in calls of 2^SLICE samples, as a host scanning a stream piece by piece calls
//   (thresh_tracker_scan's calls are 2^20); 0, the default, for one call.
// Prints "# ..." lines (the kernel row, the sizes), then lines of
// "team round balanced_read_s shares_read_s scan_s kept".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "samples.h"
#include "timing.h"
#include "thresh/thresh.h"

namespace {

constexpr float kThreshold = 1.0f;  // fill_kept's samples are kept at 1

// The team sizes of a comma-separated list, each 1 to THRESH_THREADS_MAX; empty when one is not.
std::vector<int> parse_teams(const char *text) {
    std::vector<int> teams;
    for (const char *p = text; *p;) {
        char *end = nullptr;
        const long team = std::strtol(p, &end, 10);
        if (end == p || team < 1 || team > long(THRESH_THREADS_MAX) || (*end && *end != ',')) return {};
        teams.push_back(int(team));
        p = *end ? end + 1 : end;
    }
    return teams;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: %s TEAMS GIB ROUNDS [KEPT [SLICE]]\n", argv[0]);
        return 2;
    }
    const std::vector<int> teams = parse_teams(argv[1]);
    const double gib = std::atof(argv[2]), kept_fraction = argc > 4 ? std::atof(argv[4]) : 0.001;
    const int rounds = std::atoi(argv[3]), slice_log2 = argc > 5 ? std::atoi(argv[5]) : 0;
    if (teams.empty() || !(gib > 0) || rounds < 1 || !(kept_fraction >= 0 && kept_fraction <= 1) || slice_log2 < 0 ||
        slice_log2 > 40) {
        std::fprintf(stderr, "%s: teams must be 1 to %u, GiB above 0, rounds at least 1, kept 0 to 1, slice 0 to 40\n",
                     argv[0], THRESH_THREADS_MAX);
        return 2;
    }
    const uint64_t n = uint64_t(gib * double(uint64_t(1) << 27));  // 8 bytes a sample
    const uint64_t slice = slice_log2 ? uint64_t(1) << slice_log2 : n;
    std::unique_ptr<float[]> samples(new float[2 * n]);
    bench::fill_kept(samples.get(), n, kept_fraction);
    const uint64_t kept = thresh_count(samples.get(), n, kThreshold);
    // Outputs sized exactly and faulted in once: a host reuses its buffers.
    std::unique_ptr<float[]> values(new float[2 * kept + 2]);
    std::unique_ptr<uint64_t[]> indices(new uint64_t[kept + 1]);
    std::memset(values.get(), 0, (2 * kept + 2) * sizeof(float));
    std::memset(indices.get(), 0, (kept + 1) * sizeof(uint64_t));

    thresh_scanner *scanner = thresh_scanner_new();
    if (!scanner) return 1;
    // The scan in calls of `slice` samples, each call's kept samples written from the start of the outputs.
    const auto scan_all = [&] {
        uint64_t got = 0;
        for (uint64_t k = 0; n - k > 0; k += std::min(slice, n - k))
            got += thresh_scan(scanner, samples.get() + 2 * k, std::min(slice, n - k), k, kThreshold, values.get(),
                               indices.get());
        return got;
    };
    // Each team's staging allocated and its first call made before the timed rounds.
    for (int team : teams) {
        if (thresh_scanner_set_threads(scanner, team) != THRESH_OK) return 1;
        scan_all();
    }
    std::printf("# %s kernels; %llu samples (%.2f GiB) cf32 in memory, %llu kept; calls of %llu samples\n",
                thresh_isa(), static_cast<unsigned long long>(n), gib, static_cast<unsigned long long>(kept),
                static_cast<unsigned long long>(std::min(slice, n)));
    for (int r = 0; r < rounds; ++r) {
        for (int team : teams) {
            if (thresh_scanner_set_threads(scanner, team) != THRESH_OK) return 1;
            volatile uint64_t sink = 0, got = 0;
            double seconds[3];  // balanced read, read in shares, scan
            const auto time = [&](int which) {
                seconds[which] = bench::seconds_of([&] {
                    if (which == 0) sink = peers::read_pass_balanced(samples.get(), n, team);
                    if (which == 1) sink = peers::read_pass_team(samples.get(), n, team);
                    if (which == 2) got = scan_all();
                });
            };
            for (int k = 0; k < 3; ++k) time((r + k) % 3);
            (void)sink;
            std::printf("%d %d %.6f %.6f %.6f %llu\n", team, r, seconds[0], seconds[1], seconds[2],
                        static_cast<unsigned long long>(got));
            std::fflush(stdout);
        }
    }
    thresh_scanner_free(scanner);
    return 0;
}
