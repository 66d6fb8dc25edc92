// The private extension `thresh._thresh`: the library's drivers, scanner and
// tracker for callers holding numpy arrays. Each room registers its own names;
// the public API, its signatures and docstrings are the Python package around it.

#include <pybind11/pybind11.h>

#include <thresh/thresh.h>

#include "bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_thresh, m) {
  m.doc() = "The compiled core of the thresh package; import thresh instead.";
  m.attr("BLOCK_LEN") = py::int_(THRESH_BLOCK_LEN);
  m.attr("__version__") = thresh_version();
  m.def("isa", &thresh_isa, "The instruction set the library's kernels run on in this process.");
  // One call per room (inputs first: the others' checks use what it looks up at import).
  // A new room adds its bind_* to bindings.hpp and one line here, with its file in CMakeLists.txt.
  thresh_py::bind_inputs(m);
  thresh_py::bind_gather(m);
  thresh_py::bind_block(m);
  thresh_py::bind_detect(m);
  thresh_py::bind_tracker(m);
  thresh_py::bind_recording(m);
  thresh_py::bind_extract(m);
  thresh_py::bind_floor(m);
}
