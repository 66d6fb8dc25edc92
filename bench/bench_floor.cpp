// The noise floor's cost beside thresh_scan of the same floor windows (2^20
// samples), in one run, at two threads and at the default team.
//
// Names: <what>/<where>/threads:<n>. hot: one window again and again, in the
// caches, as bench_scan's block_scan; stream: the windows of a 256 MiB stream
// in order, each read from memory. scan: thresh_scan with a scanner; floor:
// thresh_floor_feed of the same samples; scan_floor: the scan, then the floor
// on the samples it has just read. tracker: thresh_tracker_scan at a fixed
// threshold, runs out, as a detector runs; floor_scan: thresh_floor_scan, the
// same with each window's threshold from the floor, every window after the
// first measured inside the scan's own pass. Each floor line reports its time
// over the scan's of the same window, threads and place (to_scan); scan_floor
// and floor_scan report their extra time over the scan alone (tracker's for
// floor_scan).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "thresh/thresh.h"

namespace {

constexpr uint64_t kWindow = THRESH_FLOOR_WINDOW;
constexpr uint64_t kStream = 32 * kWindow;  // 256 MiB of cf32
constexpr double kPfa = 1e-3;

struct data_set {
    std::unique_ptr<float[]> samples{new float[2 * kStream]};
    std::unique_ptr<float[]> values{new float[2 * kWindow]};
    std::unique_ptr<uint64_t[]> indices{new uint64_t[kWindow]};
    float threshold = 0;
    double scan_time[2][2] = {};     // [stream][threads index]: the latest scan's, seconds
    double tracker_time[2][2] = {};  // the same for the tracker's

    // Complex Gaussian noise of mean power 1; the threshold for kPfa above it.
    data_set() {
        std::mt19937 rng(7);
        std::normal_distribution<float> g(0.0f, std::sqrt(0.5f));
        for (uint64_t k = 0; k < 2 * kStream; ++k) samples[k] = g(rng);
        float tsq;
        thresh_floor_threshold(1.0f, kPfa, &threshold, &tsq);
        std::memset(values.get(), 0, 2 * kWindow * sizeof(float));
        std::memset(indices.get(), 0, kWindow * sizeof(uint64_t));
    }
};

data_set &data() {
    static data_set d;
    return d;
}

enum what { scan, floor_only, scan_floor, tracker_only, floor_scan };

// Runs `w` over one window (hot) or the stream's windows in turn, at `threads`.
void run(benchmark::State &state, what w, bool stream, int threads) {
    data_set &d = data();
    omp_set_num_threads(threads);
    thresh_scanner *scanner = thresh_scanner_new();
    thresh_floor *floor = nullptr;
    thresh_floor_new(kWindow, kPfa, 0, &floor);
    thresh_tracker *tracker = thresh_tracker_new(0, 0);
    std::vector<thresh_run> runs(kWindow / 64);
    uint64_t at = 0, windows = 0;
    for (auto _ : state) {
        const float *s = d.samples.get() + 2 * (stream ? at : 0);
        if (w == tracker_only || w == floor_scan) {
            // Numbered on from window to window, so the floor follows one stream.
            for (uint64_t taken = 0; taken < kWindow;) {
                thresh_fed fed;
                if (w == tracker_only)
                    thresh_tracker_scan(tracker, scanner, s + 2 * taken, kWindow - taken, d.threshold, runs.data(),
                                        runs.size(), &fed);
                else
                    thresh_floor_scan(floor, tracker, scanner, s + 2 * taken, kWindow - taken, runs.data(),
                                      runs.size(), &fed);
                taken += fed.samples;
                benchmark::DoNotOptimize(runs.data());
            }
        } else {
            if (w != floor_only)
                benchmark::DoNotOptimize(
                    thresh_scan(scanner, s, kWindow, at, d.threshold, d.values.get(), d.indices.get()));
            if (w != scan) thresh_floor_feed(floor, s, kWindow);
        }
        at = (at + kWindow) % kStream;
        ++windows;
    }
    thresh_tracker_free(tracker);
    thresh_floor_info info;
    uint64_t next, ready;
    thresh_floor_ready(floor, &next, &ready);
    if (w != scan && w != tracker_only && thresh_floor_window(floor, next - 1, &info) == THRESH_OK) state.counters["floor"] = info.floor;
    thresh_floor_free(floor);
    thresh_scanner_free(scanner);
    state.SetItemsProcessed(int64_t(windows * kWindow));
}

class ratio_reporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> out = runs;
        for (Run &r : out) {
            const std::string name = r.run_name.function_name;
            const double t = r.GetAdjustedRealTime() * 1e-9;
            const int stream = name.find("/stream") != std::string::npos;
            const int team = name.find("threads:2") != std::string::npos ? 0 : 1;
            double &scan_t = data().scan_time[stream][team];
            double &tracker_t = data().tracker_time[stream][team];
            if (name.rfind("scan/", 0) == 0) scan_t = t;
            if (name.rfind("tracker/", 0) == 0) tracker_t = t;
            if (name.rfind("floor_scan/", 0) == 0 && tracker_t > 0) r.counters["to_scan"] = (t - tracker_t) / tracker_t;
            if (name.rfind("floor/", 0) == 0 && scan_t > 0) r.counters["to_scan"] = t / scan_t;
            if (name.rfind("scan_floor/", 0) == 0 && scan_t > 0) r.counters["to_scan"] = (t - scan_t) / scan_t;
        }
        ConsoleReporter::ReportRuns(out);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const int team = omp_get_max_threads();
    data();
    for (bool stream : {false, true})
        for (int threads : {2, team}) {
            const std::string tail = std::string(stream ? "/stream" : "/hot") + "/threads:" + std::to_string(threads);
            auto reg = [&](const char *name, what w) {
                benchmark::RegisterBenchmark((name + tail).c_str(), run, w, stream, threads)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond)
                    ->MinTime(0.5);
            };
            reg("scan", scan);
            reg("floor", floor_only);
            reg("scan_floor", scan_floor);
            reg("tracker", tracker_only);
            reg("floor_scan", floor_scan);
        }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
