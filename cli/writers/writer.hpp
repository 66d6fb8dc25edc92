// What a scan's kept samples are handed to, one span at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace detect {

class Writer {
 public:
  virtual ~Writer() = default;
  // The kept samples of one span: `n` ascending sample numbers and their `n` (x, y) pairs.
  virtual void add(const std::uint64_t *samples, const float *values, std::size_t n) = 0;
  // Completes the document after the last span.
  virtual void finish() = 0;
};

}  // namespace detect
