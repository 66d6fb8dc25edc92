// The library's noise floor: thresh.noise_floor (one estimate of N0) and the
// state behind thresh.Detector(pfa=...), whose threshold follows the floor
// window by window through thresh_floor_scan.

#include <thresh/thresh.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

// One run as Detector(pfa=...).scan returns it: Detector's fields, then the floor's two.
struct FloorRunRecord {
  int64_t start;
  int64_t length;
  double peak_db;
  double mean_db;
  double threshold_db;  // 20 log10 t of the floor window of the run's start
  double floor_db;      // 10 log10 N0 of that window's floor; NaN: none known
};

// thresh.noise_floor: the estimate of N0 over the samples, numbered from `first`; NaN with none measured.
float noise_floor(py::handle samples, uint64_t first) {
  const Stored in = checked_stored(samples, "noise_floor");
  if (in.count != 0 && in.count - 1 > UINT64_MAX - first)
    throw py::value_error("noise_floor(): sample numbers pass 2^64 - 1");
  float n0 = std::numeric_limits<float>::quiet_NaN();
  uint64_t measured = 0;
  int status = THRESH_OK;
  {
    py::gil_scoped_release nogil;
    if (in.packed() && in.format >= 0) {  // stored as the scanner reads it: only the measured samples converted
      status = thresh_floor_estimate_format(in.data, in.count, first, static_cast<thresh_format>(in.format), &n0,
                                            &measured);
    } else {
      // Strided or another datatype: the measured samples are picked by their numbers, so the whole array is
      // converted first.
      std::vector<float> floats(2 * in.count);
      Pieces &p = thread_pieces();
      for (std::size_t at = 0; at < in.count; at += kPiece) {
        const std::size_t n = std::min(kPiece, in.count - at);
        thresh_convert(in.datatype, packed_piece(in, at, n, p), n, floats.data() + 2 * at);
      }
      status = thresh_floor_estimate(floats.data(), in.count, first, &n0, &measured);
    }
  }
  if (status == THRESH_ENOMEM) throw std::bad_alloc();
  if (status != THRESH_OK) throw std::runtime_error("noise_floor(): the library refused the samples");
  return n0;
}


// The state of thresh.Detector(pfa=...): a floor, a tracker and a scanner of its own. Samples
// wait (converted) only until the stream's first floor is known: at most one floor window and a scan's.
class FloorTracker {
 public:
  // pfa in (0, 1), window a positive multiple of 4096, first from 0 on, `threads` the scanner's
  // team, 0 for the default (checked by the caller).
  FloorTracker(double pfa, uint64_t window, uint64_t gap, int64_t first, int threads)
      : pfa_(pfa), window_(window), tracker_(thresh_tracker_new(gap, static_cast<uint64_t>(first))),
        scanner_(thresh_scanner_new()) {
    // No scanner is fine (the scan then runs without one), as for the plain detector.
    if (scanner_ && thresh_scanner_set_threads(scanner_.get(), threads) != THRESH_OK) throw std::bad_alloc();
    thresh_floor *f = nullptr;
    const int status = thresh_floor_new(window, pfa, static_cast<uint64_t>(first), &f);
    if (status == THRESH_ENOMEM || !tracker_) throw std::bad_alloc();
    if (status != THRESH_OK) throw py::value_error("Detector(): the floor refused pfa or floor_window");
    floor_.reset(f);
  }

  // The runs the samples decide, scanned without the GIL.
  py::array_t<FloorRunRecord> scan(py::handle samples) {
    claim(busy_, "scan");
    if (!tracker_) throw py::value_error("Detector.scan(): the detector is closed");
    const Stored in = checked_stored(samples, "Detector.scan");
    const uint64_t room = uint64_t{INT64_MAX} - thresh_tracker_next(tracker_.get()) - waiting_.size() / 2;
    if (in.count != 0 && in.count - 1 > room)
      throw py::value_error("Detector.scan(): sample numbers must fit in int64, but " + std::to_string(in.count) +
                            " samples pass 2^63 - 1");
    const Busy busy(busy_);
    records_.clear();
    {
      py::gil_scoped_release nogil;
      each_float_piece(in, pieces_, [&](const float *f, std::size_t n) { scan_floats(f, n); });
    }
    scanned_ += in.count;
    return records();
  }

  // Ends the stream: what waits is scanned with the floor it has, the open run ends; the
  // floor, tracker and scanner are released.
  py::array_t<FloorRunRecord> close() {
    claim(busy_, "close");
    records_.clear();
    if (tracker_) {
      thresh_floor_end(floor_.get());
      scan_floats(nullptr, 0);
      thresh_run last;
      if (thresh_tracker_flush(tracker_.get(), &last)) add(last);
      tracker_.reset();
      scanner_.reset();
      floor_.reset();
    }
    return records();
  }

  double pfa() const { return pfa_; }
  uint64_t window() const { return window_; }
  uint64_t scanned() const { return scanned_; }
  bool closed() const { return !tracker_; }

 private:

  // A run decided now, with its start's floor window's figures (still held: within 64 windows).
  void add(const thresh_run &r) {
    thresh_floor_info info;
    double threshold_db = std::numeric_limits<double>::quiet_NaN(), floor_db = threshold_db;
    if (thresh_floor_window(floor_.get(), r.start, &info) == THRESH_OK) {
      threshold_db = 20.0 * std::log10(static_cast<double>(info.threshold));
      floor_db = decibels(info.floor);
    }
    if (!fits_int64(r.length)) throw py::value_error("Detector: a run is longer than 2^63 - 1 samples");
    records_.push_back({static_cast<int64_t>(r.start), static_cast<int64_t>(r.length), decibels(r.peak),
                        decibels(r.mean), threshold_db, floor_db});
  }

  // Scans the waiting samples and then n more (interleaved floats); what the floor cannot
  // threshold yet waits for the next call.
  void scan_floats(const float *samples, uint64_t n) {
    const float *at = samples;
    uint64_t left = n;
    if (!waiting_.empty()) {
      waiting_.insert(waiting_.end(), samples, samples + 2 * n);
      at = waiting_.data();
      left = waiting_.size() / 2;
    }
    for (;;) {
      thresh_fed fed{};
      const int status =
          thresh_floor_scan(floor_.get(), tracker_.get(), scanner_.get(), at, left, out_, kOut, &fed);
      if (status != THRESH_OK) throw std::runtime_error("Detector.scan(): the noise floor refused the samples");
      std::for_each(out_, out_ + fed.runs, [&](const thresh_run &r) { add(r); });
      at += 2 * fed.samples;
      left -= fed.samples;
      if (left == 0 || fed.runs < kOut) break;  // done, or waiting for the first floor
    }
    if (!waiting_.empty()) {
      waiting_.erase(waiting_.begin(), waiting_.begin() + (at - waiting_.data()));
    } else {
      waiting_.assign(at, at + 2 * left);
    }
  }

  py::array_t<FloorRunRecord> records() {
    py::array_t<FloorRunRecord> out(static_cast<py::ssize_t>(records_.size()));
    std::copy(records_.begin(), records_.end(), out.mutable_data());
    return out;
  }

  static constexpr uint64_t kOut = 256;
  double pfa_;
  uint64_t window_;
  uint64_t scanned_ = 0;
  bool busy_ = false;
  std::unique_ptr<thresh_tracker, TrackerDeleter> tracker_;
  std::unique_ptr<thresh_scanner, ScannerDeleter> scanner_;
  std::unique_ptr<thresh_floor, FloorDeleter> floor_;
  thresh_run out_[kOut];
  std::vector<FloorRunRecord> records_;
  std::vector<float> waiting_;  // converted samples waiting for the stream's first floor
  Pieces pieces_;
};

}  // namespace

void bind_floor(py::module_ &m) {
  PYBIND11_NUMPY_DTYPE(FloorRunRecord, start, length, peak_db, mean_db, threshold_db, floor_db);
  m.attr("FLOOR_WINDOW") = py::int_(THRESH_FLOOR_WINDOW);
  m.attr("FLOOR_WINDOW_STEP") = py::int_(THRESH_FLOOR_WINDOW_STEP);
  m.def("_noise_floor", &noise_floor, py::arg("samples"), py::arg("first"),
        "The library's estimate behind thresh.noise_floor; use that instead.");
  py::class_<FloorTracker>(m, "_FloorTracker", "The state behind thresh.Detector(pfa=...); use that instead.")
      .def(py::init<double, uint64_t, uint64_t, int64_t, int>(), py::arg("pfa"), py::arg("window"),
           py::arg("gap"), py::arg("first"), py::arg("threads") = 0)
      .def("scan", &FloorTracker::scan, py::arg("samples"))
      .def("close", &FloorTracker::close)
      .def_property_readonly("pfa", &FloorTracker::pfa)
      .def_property_readonly("window", &FloorTracker::window)
      .def_property_readonly("scanned", &FloorTracker::scanned)
      .def_property_readonly("closed", &FloorTracker::closed);
}

}  // namespace thresh_py
