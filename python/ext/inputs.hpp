// Checks of the samples a call is given: dtype, byte order, shape, length,
// contiguity, alignment. Nothing is ever cast: a silent cast would hide a
// caller's mistake and change which bits reach the library.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <thresh/thresh.h>

#include <cstddef>

namespace thresh_py {

namespace py = pybind11;

// One block of samples the library reads in place.
struct Samples {
  const float *data;  // interleaved x, y
  std::size_t count;  // samples
};

// The block of samples `obj` (exactly THRESH_BLOCK_LEN), or TypeError / ValueError saying what was expected.
Samples checked_samples(py::handle obj, const char *fn);

// A numpy array of samples as detect() reads it: sample k's components x and y
// are at data + k * sample_stride and component_stride bytes further.
struct Stored {
  thresh_datatype datatype;      // in this host's byte order: what the samples are once swapped
  int format;                    // the scanner's direct format for that datatype, or -1
  bool swap;                     // the components are stored in the other byte order
  const char *data;
  std::size_t count;             // samples
  std::size_t component_bytes;   // 1, 2, 4 or 8
  py::ssize_t sample_stride;     // bytes, any sign
  py::ssize_t component_stride;  // bytes, any sign
  // The components lie one after another from data on.
  bool contiguous() const {
    return sample_stride == py::ssize_t(2 * component_bytes) && component_stride == py::ssize_t(component_bytes);
  }
  // The samples lie as `datatype` stores them, from data on: read in place.
  bool packed() const { return contiguous() && !swap; }
};

// The samples of `obj` for detect(), or TypeError / ValueError saying what was expected.
// complex64 and float32 in host order are read in place by the library: C-contiguous and
// aligned, as checked_samples says. Every other dtype is read with any strides.
Stored checked_stored(py::handle obj, const char *fn);

}  // namespace thresh_py
