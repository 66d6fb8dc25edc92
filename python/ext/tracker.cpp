// The library's run tracker: the state behind thresh.Detector (samples in, runs
// out) and thresh.runs (kept numbers in, runs out).

#include <thresh/thresh.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "busy.hpp"
#include "gather.hpp"
#include "handles.hpp"
#include "inputs.hpp"

namespace thresh_py {

namespace {

// One run as Detector.scan returns it: a record of the numpy dtype registered at import.
struct RunRecord {
  int64_t start;
  int64_t length;
  double peak_db;
  double mean_db;
};


// The state of thresh.Detector: a tracker and a scanner of its own, and run
// buffers grown only when a scan decides more runs than any scan before it.
class Tracker {
 public:
  // `threshold` is not NaN, `first` the number of the stream's first sample, `threads` the
  // scanner's team, 0 for the default (checked by the caller).
  Tracker(float threshold, uint64_t gap, int64_t first, int threads)
      : threshold_(threshold), first_(first), tracker_(thresh_tracker_new(gap, static_cast<uint64_t>(first))),
        scanner_(thresh_scanner_new()) {
    if (!tracker_) throw std::bad_alloc();  // no scanner is fine: the scan then runs without one
    if (scanner_ && thresh_scanner_set_threads(scanner_.get(), threads) != THRESH_OK) throw std::bad_alloc();
  }

  // The runs the samples decide, scanned without the GIL.
  py::array_t<RunRecord> scan(py::handle samples) {
    claim(busy_, "scan");
    if (!tracker_) throw py::value_error("Detector.scan(): the detector is closed");
    const Stored in = checked_stored(samples, "Detector.scan");
    // Numbers up to INT64_MAX: the last one's position in the stream is `room`.
    const uint64_t room = uint64_t{INT64_MAX} - static_cast<uint64_t>(first_);
    if (in.count != 0 && (scanned_ > room || in.count - 1 > room - scanned_))
      throw py::value_error("Detector.scan(): sample numbers must fit in int64, but " + std::to_string(in.count) +
                            " samples from number " + next_text() + " pass 2^63 - 1");
    const Busy busy(busy_);
    std::size_t count = 0;
    {
      py::gil_scoped_release nogil;
      // The tracker reads floats: other datatypes are converted a piece at a time.
      each_float_piece(in, pieces_, [&](const float *f, std::size_t n) { count = scan_floats(f, n, count); });
    }
    return records(count);
  }

  // Ends the open run and releases the tracker and scanner; later calls give no runs.
  py::array_t<RunRecord> close() {
    claim(busy_, "close");
    std::size_t count = 0;
    if (tracker_ && thresh_tracker_flush(tracker_.get(), runs_.data())) count = 1;
    tracker_.reset();
    scanner_.reset();
    return records(count);
  }

  float threshold() const { return threshold_; }
  uint64_t scanned() const { return scanned_; }
  bool closed() const { return !tracker_; }

 private:


  std::string next_text() const { return py::str(py::int_(first_) + py::int_(scanned_)).cast<std::string>(); }

  // Scans n samples (interleaved floats), adding their runs to runs_ after the first `count`
  // and growing it whenever the tracker stops for room; returns the runs held now.
  std::size_t scan_floats(const float *at, uint64_t n, std::size_t count) {
    uint64_t left = n;
    for (;;) {
      if (count == runs_.size()) runs_.resize(std::max<std::size_t>(64, 2 * runs_.size()));
      thresh_fed fed{};
      const int status = thresh_tracker_scan(tracker_.get(), scanner_.get(), at, left, threshold_,
                                             runs_.data() + count, runs_.size() - count, &fed);
      count += fed.runs;
      scanned_ += fed.samples;
      left -= fed.samples;
      if (fed.samples != 0) at += 2 * fed.samples;
      if (status == THRESH_TRACKER_DONE) return count;
      // Arguments were checked above, so only _FULL remains: the rest goes in after the buffer grows.
      if (status != THRESH_TRACKER_FULL) throw std::runtime_error("Detector.scan(): the run tracker refused the samples");
    }
  }

  // runs_[0 .. count-1] as a new numpy array. Needs the GIL.
  py::array_t<RunRecord> records(std::size_t count) {
    py::array_t<RunRecord> out(static_cast<py::ssize_t>(count));
    RunRecord *rec = out.mutable_data();
    for (std::size_t i = 0; i < count; ++i) {
      const thresh_run &r = runs_[i];
      // Unreachable before 2^63 samples have been scanned; said rather than wrapped.
      if (!fits_int64(r.length)) throw py::value_error("Detector: a run is longer than 2^63 - 1 samples");
      rec[i] = {static_cast<int64_t>(r.start), static_cast<int64_t>(r.length), decibels(r.peak), decibels(r.mean)};
    }
    return out;
  }

  float threshold_;
  int64_t first_;
  uint64_t scanned_ = 0;  // samples scanned so far
  bool busy_ = false;
  std::unique_ptr<thresh_tracker, TrackerDeleter> tracker_;
  std::unique_ptr<thresh_scanner, ScannerDeleter> scanner_;
  std::vector<thresh_run> runs_ = std::vector<thresh_run>(1);  // room for close()'s run from the start
  Pieces pieces_;  // kept for the next scan: converted once, its pages stay faulted in
};

// thresh.runs on the tracker: kept numbers fed without their samples. `kept` is
// strictly ascending and `gap` in range (checked by the caller).
py::tuple runs_of(const py::array_t<int64_t, py::array::c_style> &kept_array, uint64_t gap) {
  const auto *kept = reinterpret_cast<const uint64_t *>(kept_array.data());
  const auto m = static_cast<uint64_t>(kept_array.size());
  std::vector<int64_t> starts, lengths;
  {
    py::gil_scoped_release nogil;
    const auto add = [&](const thresh_run &r) {
      if (!fits_int64(r.length)) throw py::value_error("runs(): a run is longer than 2^63 - 1 samples");
      starts.push_back(static_cast<int64_t>(r.start));
      lengths.push_back(static_cast<int64_t>(r.length));
    };
    if (m != 0) {
      const std::unique_ptr<thresh_tracker, TrackerDeleter> t(thresh_tracker_new(gap, kept[0]));
      if (!t) throw std::bad_alloc();
      // A stream holds at most 2^64 - 1 samples: when the numbers span 2^64, the last sample is left out.
      const uint64_t span = kept[m - 1] - kept[0];
      const bool whole = span == UINT64_MAX;
      uint64_t left = whole ? span : span + 1, at = 0;
      const uint64_t count = whole ? m - 1 : m;
      thresh_run out[256];
      for (;;) {
        thresh_fed fed{};
        const int status = thresh_tracker_feed(t.get(), nullptr, left, kept + at, count - at, out, 256, &fed);
        std::for_each(out, out + fed.runs, add);
        at += fed.kept;
        left -= fed.samples;
        if (status == THRESH_TRACKER_DONE) break;
        if (status != THRESH_TRACKER_FULL) throw std::runtime_error("runs(): the run tracker refused the numbers");
      }
      thresh_run last{};
      if (whole) {
        // A run still open one sample before the last number is within reach of it, so it joins.
        if (thresh_tracker_flush(t.get(), &last))
          last.length = kept[m - 1] - last.start + 1;
        else
          last = {kept[m - 1], 1, 0.0, 0.0};
        add(last);
      } else if (thresh_tracker_flush(t.get(), &last)) {
        add(last);
      }
    }
  }
  py::array_t<int64_t> s(static_cast<py::ssize_t>(starts.size())), l(static_cast<py::ssize_t>(lengths.size()));
  std::copy(starts.begin(), starts.end(), s.mutable_data());
  std::copy(lengths.begin(), lengths.end(), l.mutable_data());
  return py::make_tuple(std::move(s), std::move(l));
}

}  // namespace

void bind_tracker(py::module_ &m) {
  PYBIND11_NUMPY_DTYPE(RunRecord, start, length, peak_db, mean_db);
  py::class_<Tracker>(m, "_Tracker", "The state behind thresh.Detector; use that instead.")
      .def(py::init<float, uint64_t, int64_t, int>(), py::arg("threshold"), py::arg("gap"), py::arg("first"),
           py::arg("threads") = 0)
      .def("scan", &Tracker::scan, py::arg("samples"))
      .def("close", &Tracker::close)
      .def_property_readonly("threshold", &Tracker::threshold)
      .def_property_readonly("scanned", &Tracker::scanned)
      .def_property_readonly("closed", &Tracker::closed);
  m.def("_runs", &runs_of, py::arg("kept"), py::arg("gap"), "The tracker behind thresh.runs; use that instead.");
}

}  // namespace thresh_py
