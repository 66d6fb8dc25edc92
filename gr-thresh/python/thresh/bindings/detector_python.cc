/*
 * Bindings of gr::thresh::detector (include/gnuradio/thresh/detector.h), written by hand.
 */
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

#include <gnuradio/thresh/detector.h>
// Copied from docstrings/ into the build directory.
#include <detector_pydoc.h>

// Registers the block's Python class on the module passed in: a constructor that goes through the
// factory detector::make, one setter and the getters. The bases gr::block and gr::basic_block must
// already be known to pybind11, so the module init imports gnuradio.gr before calling this.
void bind_detector(py::module& m)
{
    using detector = gr::thresh::detector;

    // The shared_ptr holder lets Python and a flowgraph co-own the block. pybind11 can't see C++
    // default arguments, so the defaults are restated here.
    py::class_<detector, gr::block, gr::basic_block, std::shared_ptr<detector>>(
        m, "detector", D(detector))
        .def(py::init(&detector::make),
             py::arg("threshold"),
             py::arg("gap") = 0,
             py::arg("max_length") = 1048576,
             py::arg("threads") = 0,
             py::arg("pfa") = 0.0,
             D(detector, make))
        .def("set_threshold",
             &detector::set_threshold,
             py::arg("threshold"),
             D(detector, set_threshold))
        .def("threshold", &detector::threshold, D(detector, threshold))
        .def("gap", &detector::gap, D(detector, gap))
        .def("max_length", &detector::max_length, D(detector, max_length))
        .def("threads", &detector::threads, D(detector, threads))
        .def("pfa", &detector::pfa, D(detector, pfa));
}
