// A scan whose threshold follows the noise floor: the library's floor measures the stream window by
// window, and each floor window's samples are scanned with that window's threshold (--pfa,
// --false-alarms, --snr-db with --follow-floor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <thresh/thresh.h>

#include "scan.hpp"
#include "writers/writer.hpp"

namespace detect {

// How each floor window's threshold comes from its floor: a false-alarm probability per sample, or
// a margin in dB above the floor.
struct FloorRule {
  std::optional<double> pfa;     // t by thresh_floor_threshold's rule
  std::optional<double> snr_db;  // t = sqrt(N0 * 10^(D/10)) to the nearest float, as --snr-db's
  std::uint64_t window = THRESH_FLOOR_WINDOW;
};

// Samples in, pieces of any size; the floor windows' thresholds out to a Scan, and each run with
// the floor of its start's window to the writer. Samples wait (a copy of their stored bytes) only
// until the stream's first floor is known: at most one floor window and a piece.
class FloorScan {
 public:
  // Scans the stream whose first sample is numbered `first`, stored as `datatype`, through
  // `scanner` (nullptr: two-pass), runs merged by `gap` to `writer`. Throws std::bad_alloc.
  FloorScan(thresh_scanner *scanner, thresh_datatype datatype, std::uint64_t gap, std::uint64_t first,
            Writer &writer, const FloorRule &rule);
  ~FloorScan();
  FloorScan(const FloorScan &) = delete;
  FloorScan &operator=(const FloorScan &) = delete;

  // Measures and scans the stream's next `n` samples, stored at `stored`, the first numbered
  // `first`: those whose threshold is known now, the rest once it is; `check` as Scan::piece's.
  template <class Check>
  void piece(const unsigned char *stored, std::uint64_t n, std::uint64_t first, Check &&check) {
    // Measured a few windows ahead of the scan at most: the floor keeps the figures of 64 windows.
    const std::uint64_t step = 16 * rule_.window;
    for (std::uint64_t at = 0; at < n;) {
      const std::uint64_t part = std::min(n - at, step);
      part_of_piece(stored + at * bytes_, part, first + at, check);
      at += part;
    }
  }
  // Ends the open run after the last sample given so far (at a capture's end); the stream goes on.
  void flush();
  // The stream ends: the last window takes its own estimate, what waits is scanned, the open run
  // ends and the writer's document completes.
  template <class Check>
  void finish(Check &&check) {
    thresh_floor_end(floor_);
    scan_waiting(check);
    scan_.finish();
  }

 private:
  // Hands each run to the real writer with the floor of its start's window.
  class RunsWithFloor final : public Writer {
   public:
    RunsWithFloor(Writer &to, const FloorScan &of) : to_(to), of_(of) {}
    bool wants_runs() const override { return to_.wants_runs(); }
    bool wants_figures() const override { return to_.wants_figures(); }
    void add(const std::uint64_t *kept, const float *values, std::size_t n) override { to_.add(kept, values, n); }
    void add_run(const thresh_run &run) override { to_.add_run_with_floor(run, of_.floor_of(run.start)); }
    // The runs with their floors together, so that the writer may format them on the team.
    void add_runs(const thresh_run *runs, std::size_t n) override {
      floors_.resize(n);
      for (std::size_t i = 0; i < n; ++i) floors_[i] = of_.floor_of(runs[i].start);
      to_.add_runs_with_floor(runs, floors_.data(), n);
    }
    void finish() override { to_.finish(); }

   private:
    Writer &to_;
    const FloorScan &of_;
    std::vector<RunFloor> floors_;  // the floors of the runs of one add_runs
  };

  thresh_datatype datatype_;
  std::size_t bytes_;  // stored bytes per sample
  int format_;         // the stored format the floor measures directly, or -1: converted first
  FloorRule rule_;
  thresh_floor *floor_ = nullptr;
  RunsWithFloor runs_;
  Scan scan_;
  std::unique_ptr<float[]> floats_;  // kConvertSamples converted, for datatypes measured as floats
  std::vector<unsigned char> waiting_;  // stored samples waiting for the stream's first floor
  std::uint64_t waiting_first_ = 0;     // the number of the first of them
  std::vector<std::uint64_t> flushes_;  // runs end before these numbers, among the waiting samples
  bool told_ = false;                   // the first floor has gone to standard error

  // Feeds `n` stored samples to the floor; throws InputError when it refuses them.
  void measure(const unsigned char *stored, std::uint64_t n);
  // The number below which every sample's threshold is known.
  std::uint64_t ready() const;
  // The floor and threshold of the floor window holding sample `number`; NaN floor when the floor
  // no longer holds it (a run that started over 64 floor windows before).
  RunFloor floor_of(std::uint64_t number) const;
  // Sets the Scan's threshold to that of the floor window holding `number` and returns how many
  // samples from `number` on lie in that window; tells the first floor on standard error.
  std::uint64_t enter_window(std::uint64_t number);

  // Measures `n` samples and scans those whose threshold is known, after the waiting ones.
  template <class Check>
  void part_of_piece(const unsigned char *stored, std::uint64_t n, std::uint64_t first, Check &check) {
    measure(stored, n);
    if (!waiting_.empty()) {
      waiting_.insert(waiting_.end(), stored, stored + n * bytes_);
      scan_waiting(check);
      return;
    }
    const std::uint64_t upto = std::min(n, ready() > first ? ready() - first : 0);
    scan_ready(stored, upto, first, check);
    waiting_.assign(stored + upto * bytes_, stored + n * bytes_);
    waiting_first_ = first + upto;
  }
  // Scans `n` samples at `stored`, all with known thresholds, a floor window's part at a time.
  template <class Check>
  void scan_ready(const unsigned char *stored, std::uint64_t n, std::uint64_t first, Check &check) {
    for (std::uint64_t at = 0; at < n;) {
      const std::uint64_t part = std::min(n - at, enter_window(first + at));
      scan_.piece(stored + at * bytes_, part, first + at, check);
      at += part;
    }
  }
  // Scans the waiting samples whose thresholds are known, ending runs at the flushes among them.
  template <class Check>
  void scan_waiting(Check &check) {
    const std::uint64_t count = waiting_.size() / bytes_;
    const std::uint64_t upto = std::min(count, ready() > waiting_first_ ? ready() - waiting_first_ : 0);
    std::uint64_t at = 0;
    std::size_t f = 0;
    for (; f < flushes_.size() && flushes_[f] - waiting_first_ <= upto; ++f) {
      scan_ready(waiting_.data() + at * bytes_, flushes_[f] - waiting_first_ - at, waiting_first_ + at, check);
      at = flushes_[f] - waiting_first_;
      scan_.flush();
    }
    scan_ready(waiting_.data() + at * bytes_, upto - at, waiting_first_ + at, check);
    flushes_.erase(flushes_.begin(), flushes_.begin() + static_cast<std::ptrdiff_t>(f));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(upto * bytes_));
    waiting_first_ += upto;
  }
};

}  // namespace detect
