// detect: the samples of an array of any length, of any stored datatype, that
// pass the test. The library runs with the GIL released, into memory that
// belongs to this call; only once the GIL is held again is it handed to numpy.
// Below 32 MiB, samples read in place are counted first and the results made
// once at their final size; from 32 MiB on, and for samples converted a piece
// at a time, the scan writes into reserved worst-case address space trimmed to
// the result. Either way no write can leave the results if another thread
// changes the input during the call.

#include <thresh/thresh.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "bindings.hpp"
#include "gather.hpp"
#include "inputs.hpp"
#include "memory.hpp"

namespace thresh_py {

namespace {

// This thread's scanner, made on its first detect and freed when the thread
// ends: a scanner serves one call at a time, and detect runs without the GIL.
// nullptr while memory is short; the scan then runs without one.
thresh_scanner *thread_scanner() {
  struct holder {
    thresh_scanner *scanner = nullptr;
    ~holder() { thresh_scanner_free(scanner); }
  };
  thread_local holder held;
  if (held.scanner == nullptr) held.scanner = thresh_scanner_new();
  return held.scanner;
}

// This thread's scanner set to a team of `threads` (0: the default); bad_alloc when its staging has no memory.
thresh_scanner *scanner_for(int threads) {
  thresh_scanner *scanner = thread_scanner();
  if (scanner && thresh_scanner_set_threads(scanner, threads) == THRESH_ENOMEM) throw std::bad_alloc();
  return scanner;
}

// Scans `in` a piece at a time into outputs with room for every sample; returns the kept count.
uint64_t scan_pieces(thresh_scanner *scanner, const Stored &in, uint64_t first, float threshold, float *values,
                     uint64_t *indices) {
  Pieces &p = thread_pieces();
  uint64_t kept = 0;
  for (std::size_t at = 0; at < in.count; at += kPiece) {
    const std::size_t n = std::min(kPiece, in.count - at);
    const auto [samples, format] = piece(in, at, n, p);
    kept += thresh_scan_format_bounded(scanner, samples, n, first + at, format, threshold,
                                       in.count - kept, values + 2 * kept, indices + kept);
  }
  return kept;
}

// Inputs at least this large are scanned into reservations: well past the
// caches, a count before the scan would cost a whole second read from memory.
// Below it the count leaves the samples in the cache for the scan, which costs
// less than mapping, faulting in and trimming reservations (measured on one block).
constexpr std::size_t kReserveFrom = std::size_t{32} << 20;  // bytes of samples as cf32

// The kept samples of `in` numbered from `first`, into worst-case reservations; false when refused.
bool detect_reserved(thresh_scanner *scanner, const Stored &in, uint64_t first, float threshold, WorstCase &values,
                     WorstCase &indices, uint64_t &kept) {
  if (!values.reserve(8 * in.count) || !indices.reserve(8 * in.count)) return false;
  auto *v = static_cast<float *>(values.data());
  auto *i = static_cast<uint64_t *>(indices.data());
  // Room for every sample: the count can come from the scan itself.
  if (in.format >= 0 && in.packed())
    kept = thresh_scan_format_bounded(scanner, in.data, in.count, first, thresh_format(in.format), threshold,
                                      in.count, v, i);
  else
    kept = scan_pieces(scanner, in, first, threshold, v, i);
  return true;
}

// `threads`: the team's size, 0 for the default (checked by the caller).
py::tuple detect(py::handle samples, float threshold, int64_t first, int threads) {
  const Stored in = checked_stored(samples, "detect");
  if (in.count != 0 && first > INT64_MAX - static_cast<int64_t>(in.count - 1))
    throw py::value_error("detect(): first + len(samples) - 1 must fit in int64, got first=" +
                          std::to_string(first) + " for " + std::to_string(in.count) + " samples");
  // Two's complement: first + k as an unsigned sum is the int64 first + k.
  const auto number = static_cast<uint64_t>(first);
  // Packed samples of a direct format are read in place and may be counted first; the rest are
  // converted a piece at a time, where counting first would convert every piece twice.
  const bool in_place = in.format >= 0 && in.packed();
  WorstCase reserved_values, reserved_indices;
  std::unique_ptr<ResultMemory> values, indices;
  uint64_t kept = 0, scanned = 0;
  bool reserved = false;
  {
    py::gil_scoped_release nogil;
    thresh_scanner *scanner = scanner_for(threads);
    if (!in_place || 8 * in.count >= kReserveFrom)
      reserved = detect_reserved(scanner, in, number, threshold, reserved_values, reserved_indices, kept);
    if (reserved) {
      scanned = kept;
    } else if (in_place) {
      const auto format = thresh_format(in.format);
      // On the scanner's team, as the scan: a count on the default team would oversubscribe a host's threads.
      thresh_scanner_count(scanner, in.data, in.count, format, threshold, &kept);
      values = std::make_unique<ResultMemory>(8 * kept);
      indices = std::make_unique<ResultMemory>(8 * kept);
      scanned = thresh_scan_format_bounded(scanner, in.data, in.count, number, format, threshold, kept,
                                           static_cast<float *>(values->data()),
                                           static_cast<uint64_t *>(indices->data()));
    } else {
      throw std::bad_alloc();  // no room for a scan that converts
    }
  }
  if (reserved)
    return py::make_tuple(reserved_values.to_numpy<std::complex<float>>(kept),
                          reserved_indices.to_numpy<int64_t>(kept));
  if (scanned != kept) throw std::runtime_error("detect(): the samples changed while detect() read them");
  return py::make_tuple(values->adopt<std::complex<float>>(kept), indices->adopt<int64_t>(kept));
}

}  // namespace

void bind_detect(py::module_ &m) {
  m.attr("THREADS_MAX") = THRESH_THREADS_MAX;
  m.def("detect", &detect, py::arg("samples"), py::arg("threshold"), py::arg("first"), py::arg("threads") = 0,
        "The scan behind thresh.detect; use that instead.");
}

}  // namespace thresh_py
