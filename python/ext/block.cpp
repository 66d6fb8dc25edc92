// The block API's drivers, thresh and thresh2, on one block of numpy samples.
// They write into worst-case results reserved while the GIL is released; only
// once it is held again are the results handed to numpy.

#include <thresh/thresh.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <new>

#include "bindings.hpp"
#include "inputs.hpp"
#include "memory.hpp"

namespace thresh_py {

namespace {

constexpr std::size_t kBlock = THRESH_BLOCK_LEN;

// A block's sample numbers: the driver's 32-bit ones, widened to int64 for numpy.
struct BlockNumbers {
  WorstCase local;  // room for a block of uint32 numbers
  uint32_t *data() const { return static_cast<uint32_t *>(local.data()); }

  // The first `count` numbers as a new numpy array: small results are widened straight into
  // it, large ones into memory of their own that it adopts. Needs the GIL.
  py::array_t<int64_t> to_numpy(std::size_t count) {
    local.written(count * sizeof(uint32_t));
    if (count * sizeof(int64_t) < kAdoptFrom) {
      py::array_t<int64_t> out(static_cast<py::ssize_t>(count));
      std::copy_n(data(), count, out.mutable_data());
      return out;
    }
    std::unique_ptr<ResultMemory> wide;
    {
      py::gil_scoped_release nogil;
      wide = std::make_unique<ResultMemory>(count * sizeof(int64_t));
      std::copy_n(data(), count, static_cast<int64_t *>(wide->data()));
    }
    return wide->adopt<int64_t>(count);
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
    if (!values.reserve(2 * kBlock * sizeof(float)) || !indices.local.reserve(kBlock * sizeof(uint32_t)))
      throw std::bad_alloc();
    count = driver(in.data, static_cast<float *>(values.data()), indices.data(), threshold);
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
