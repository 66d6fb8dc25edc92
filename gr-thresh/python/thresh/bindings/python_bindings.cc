/*
 * The thresh_python extension: pybind11 bindings of the gr::thresh blocks, made the way
 * GNU Radio makes its own (one bind_<block> function per block, gnuradio.gr imported first
 * so that the block base classes are known).
 */
#include <pybind11/pybind11.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace py = pybind11;

void bind_detector(py::module& m);

// import_array() is a macro that returns from the calling function.
static void* init_numpy()
{
    import_array();
    return nullptr;
}

PYBIND11_MODULE(thresh_python, m)
{
    init_numpy();
    py::module::import("gnuradio.gr");
    bind_detector(m);
}
