// What a scan's kept samples and the runs they make are handed to, one span at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include <thresh/thresh.h>

namespace detect {

// The floor a run's threshold came from and that threshold, when the threshold follows the noise
// floor (--pfa, --false-alarms, --follow-floor): the figures of the floor window of its start.
struct RunFloor {
  float floor;      // N0, the noise floor's mean power; NaN: none known
  float threshold;  // the magnitude t its samples were kept above
};

class Writer {
 public:
  virtual ~Writer() = default;
  // True when the writer takes runs, so that the stream is fed to a run tracker only then.
  virtual bool wants_runs() const { return false; }
  // True when the writer uses a run's peak and mean, which need the samples as floats.
  virtual bool wants_figures() const { return false; }
  // The kept samples of one span: `n` ascending sample numbers and their `n` (x, y) pairs.
  virtual void add(const std::uint64_t *, const float *, std::size_t) {}
  // The next run of kept samples, as soon as it is decided; runs come in ascending order.
  virtual void add_run(const thresh_run &) {}
  // The next `n` runs in ascending order, as add_run would take them one by one; a writer may
  // format them on the team, as long as the bytes are the same.
  virtual void add_runs(const thresh_run *runs, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) add_run(runs[i]);
  }
  // The next run with the floor and threshold it was kept by; writers that show no floor take the run alone.
  virtual void add_run_with_floor(const thresh_run &run, const RunFloor &) { add_run(run); }
  // The next `n` runs with `floors[i]` the floor of `runs[i]`, as add_run_with_floor would take them.
  virtual void add_runs_with_floor(const thresh_run *runs, const RunFloor *floors, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) add_run_with_floor(runs[i], floors[i]);
  }
  // Completes the document after the last span and run.
  virtual void finish() = 0;
};

}  // namespace detect
