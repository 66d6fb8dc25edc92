// The scan of one stream: its samples through the library, what it kept to a writer, and the runs
// those make through the run tracker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <thresh/thresh.hpp>

#include "common.hpp"
#include "writers/writer.hpp"

namespace detect {

// The scan of one stream: kept samples to the writer, and through the run tracker the runs they
// make, piece by piece.
class Scan {
 public:
  // A scan with `scanner` (nullptr: two-pass) of samples stored as `datatype`, keeping those above
  // `threshold`, merged into runs by `gap`, handed to `writer`; the stream's first sample is
  // numbered `first`.
  Scan(thresh_scanner *scanner, thresh_datatype datatype, float threshold, std::uint64_t gap, std::uint64_t first,
       Writer &writer);
  // Scans the stream's next `n` samples, stored as the datatype at `stored`, the first numbered
  // `first`; the check, run after each scan and before its results are used, throws when they
  // cannot be trusted.
  template <class Check>
  void piece(const unsigned char *stored, std::uint64_t n, std::uint64_t first, Check &&check) {
    const std::size_t bytes = thresh_datatype_bytes(datatype_);
    if (format_ >= 0) return scan(stored, static_cast<thresh_format>(format_), bytes, n, first, check);
    for (std::uint64_t at = 0; at < n; at += kConvertSamples) {
      const std::uint64_t part = std::min<std::uint64_t>(n - at, kConvertSamples);
      thresh_convert(datatype_, stored + at * bytes, part, floats_.get());
      scan(reinterpret_cast<const unsigned char *>(floats_.get()), THRESH_CF32, 2 * sizeof(float), part, first + at,
           check);
    }
  }
  // The threshold of the samples scanned from now on (a floor window's, when it follows the floor).
  void set_threshold(float threshold) { threshold_ = threshold; }
  // Ends the open run at the last sample scanned (at a capture's end); the stream goes on.
  void flush();
  // Ends the open run at the last sample scanned and completes the writer's document.
  void finish();

 private:
  thresh_scanner *scanner_;
  thresh_datatype datatype_;
  int format_;  // the format scanned directly, or -1: converted into floats_ and scanned as cf32
  float threshold_;
  Writer &writer_;
  // Room for kRoom kept samples, touched only as far as results are written.
  static constexpr std::uint64_t kRoom = kConvertSamples;
  const std::unique_ptr<float[]> values_{new float[2 * kRoom]};
  const std::unique_ptr<std::uint64_t[]> kept_{new std::uint64_t[kRoom]};
  std::optional<thresh_cpp::tracker> runs_;
  std::vector<thresh_run> decided_;  // the runs one delivery decided, handed to the writer together
  std::unique_ptr<float[]> floats_;  // kConvertSamples converted, for datatypes not scanned as stored

  // Scans `n` samples of `format` (`bytes` each) at `data` and hands what it keeps on, kRoom kept
  // samples at a time: when more are kept, the scan resumes after the last one handed on.
  template <class Check>
  void scan(const unsigned char *data, thresh_format format, std::size_t bytes, std::uint64_t n, std::uint64_t first,
            Check &check) {
    for (std::uint64_t at = 0; at < n;) {
      const std::uint64_t kept = thresh_scan_format_bounded(scanner_, data + at * bytes, n - at, first + at, format,
                                                            threshold_, kRoom, values_.get(), kept_.get());
      check();
      const std::uint64_t upto = kept > kRoom ? kept_[kRoom - 1] - first + 1 : n;  // samples covered
      const float *floats = format == THRESH_CF32 ? reinterpret_cast<const float *>(data + at * bytes) : nullptr;
      deliver(floats, upto - at, std::min(kept, kRoom));
      at = upto;
    }
  }

  // Hands the `kept` samples just found among `n` to the writer and the run tracker; `floats`
  // are the n samples as floats, or nullptr when they were scanned as stored integers.
  void deliver(const float *floats, std::uint64_t n, std::uint64_t kept);
};

}  // namespace detect
