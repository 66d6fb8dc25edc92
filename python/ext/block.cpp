// The block API's drivers, thresh and thresh2, on one block of numpy samples.
// They write into worst-case results reserved while the GIL is released; only
// once it is held again are the results handed to numpy.

#include <thresh/thresh.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <new>

#include "bindings.hpp"
#include "inputs.hpp"
#include "memory.hpp"

namespace thresh_py {

namespace {

constexpr std::size_t kBlock = THRESH_BLOCK_LEN;

// A block's int64 sample numbers, from a driver's 32-bit ones written to the upper half and widened
// in place from the front: number m's int64 ends at byte 8m + 8, before number m + 1 at 4K + 4m + 4.
struct BlockNumbers {
  WorstCase wide;  // room for a block of int64 numbers
  uint32_t *local() const { return reinterpret_cast<uint32_t *>(static_cast<int64_t *>(wide.data()) + kBlock / 2); }

  // Widens the first `count` numbers through a copy, so no load of a number follows a store over it.
  void widen(std::size_t count) {
    constexpr std::size_t stretch = 1024;
    uint32_t part[stretch];
    auto *to = static_cast<int64_t *>(wide.data());
    for (std::size_t m = 0; m < count; m += stretch) {
      const std::size_t n = std::min(stretch, count - m);
      std::memcpy(part, local() + m, n * sizeof(uint32_t));
      std::copy_n(part, n, to + m);
    }
  }

  // The first `count` numbers as a new numpy array: small results are widened straight into
  // it, in place of the copy they would get anyway, large ones in place and adopted. Needs the GIL.
  py::array_t<int64_t> to_numpy(std::size_t count) {
    if (count * sizeof(int64_t) < kOwnMapping) {
      py::array_t<int64_t> out(static_cast<py::ssize_t>(count));
      std::copy_n(local(), count, out.mutable_data());
      return out;
    }
    {
      py::gil_scoped_release nogil;
      widen(count);
    }
    return wide.to_numpy<int64_t>(count);
  }
};

using BlockDriver = uint32_t (*)(const float *, float *, uint32_t *, float);

py::tuple run_block(py::handle samples, float threshold, BlockDriver driver, const char *fn) {
  const Samples in = checked_samples(samples, fn);
  WorstCase values;
  BlockNumbers indices;
  std::size_t count = 0;
  {
    py::gil_scoped_release nogil;
    if (!values.reserve(2 * kBlock * sizeof(float)) || !indices.wide.reserve(kBlock * sizeof(int64_t)))
      throw std::bad_alloc();
    count = driver(in.data, static_cast<float *>(values.data()), indices.local(), threshold);
    // The driver never reports more than a block; clamp anyway rather than read past the scratch.
    count = std::min(count, kBlock);
  }
  auto v = values.to_numpy<std::complex<float>>(count);
  auto i = indices.to_numpy(count);
  return py::make_tuple(std::move(v), std::move(i));
}

}  // namespace

void bind_block(py::module_ &m) {
  m.def(
      "thresh", [](py::handle samples, float threshold) { return run_block(samples, threshold, ::thresh, "thresh"); },
      py::arg("samples"), py::arg("threshold"), "The block driver behind thresh.thresh; use that instead.");
  m.def(
      "thresh2",
      [](py::handle samples, float threshold) { return run_block(samples, threshold, ::thresh2, "thresh2"); },
      py::arg("samples"), py::arg("threshold"), "The block driver behind thresh.thresh2; use that instead.");
}

}  // namespace thresh_py
